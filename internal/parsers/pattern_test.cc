/*
 * Pins down the compiled expressions: which message types have a pattern, how the groups are named
 * and in what order, and what they capture from short inputs. Groups are found by their position
 * in GroupNames(), so one that is added, renamed or moved shows up here. Inputs that must not
 * match are listed as well, since they mark where the exact patterns stop.
 */
#include "internal/parsers/pattern.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/parsers/aviation_parser.h"
#include "internal/parsers/body_parser.h"
#include "internal/parsers/constants.h"

namespace parsers {
namespace {

TEST(BodyPatternsTest, HoldsTheFiveTypes) {
  const Expressions& e = expressions();
  const std::map<std::string, std::pair<const Regex*, std::string>> want = {
      {"ARR", {&e.ArrPatternExpression, "Pattern for ARR message"}},
      {"DEP", {&e.DepPatternExpression, "Pattern for DEP message"}},
      {"FPL", {&e.FplPatternExpression, "Pattern for FPL message"}},
      {"CNL", {&e.CnlPatternExpression, "Pattern for CNL message"}},
      {"DLA", {&e.DlaPatternExpression, "Pattern for DLA message"}},
  };
  const CategoryMap& map = bodyPatterns();
  // Equal sizes, together with every wanted key being found below, mean that the map holds no
  // other key.
  EXPECT_EQ(map.size(), want.size());
  for (const auto& [key, w] : want) {
    SCOPED_TRACE(key);
    auto it = map.find(key);
    ASSERT_NE(it, map.end());
    ASSERT_EQ(it->second.Patterns.size(), 1u);
    const PatternConfig& p = it->second.Patterns[0];
    // Compares addresses: the entry must point at the expression in the shared catalogue, not at
    // another one compiled from the same text.
    EXPECT_EQ(p.Expression, w.first);
    EXPECT_EQ(p.Pattern, w.first->pattern());
    EXPECT_EQ(p.Comments, w.second);
  }
  // Keys match whole and by case, so neither FPLX nor fpl finds the FPL entry. CHG is read by
  // ParseIcao but has no pattern here.
  for (const char* absent : {"CHG", "FPLX", "fpl"}) {
    EXPECT_EQ(map.count(absent), 0u) << absent;
  }
}

TEST(BodyPatternsTest, GroupNamesInOrder) {
  const Expressions& e = expressions();
  struct Case {
    std::string name;
    const Regex* re;
    std::vector<std::string> want;  // names of groups 1.., "" for unnamed
  };
  // Unnamed groups are listed as "" because they take up a number too: in the flight plan, route
  // is group 10 and dest is group 12, with an unnamed one between them.
  const std::vector<Case> cases = {
      {"arrival",
       &e.ArrPatternExpression,
       {"category", "number", "", "ssr", "dep", "arr", "arr_time"}},
      {"departure",
       &e.DepPatternExpression,
       {"category", "number", "", "ssr", "dep", "dep_time", "arr"}},
      {"flight plan",
       &e.FplPatternExpression,
       {"category", "number", "indicator", "aircraft", "surve", "dep",
        "dep_time", "speed", "level", "route", "", "dest", "estt", "alter", "",
        "", "other", ""}},
      {"cancellation",
       &e.CnlPatternExpression,
       {"category", "number", "dep", "arr"}},
      {"delay",
       &e.DlaPatternExpression,
       {"category", "number", "dep", "dep_time", "arr", "arr_time"}},
      {"category", &e.categoryRegex, {"category"}},
      {"originator", &e.originator, {"originatorDateTime", "originator"}},
      {"eet", &e.eetPattern, {"", "eet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entry 0 stands for the whole match, so the names of the groups start at 1; entry 0 is
    // checked by itself below.
    std::vector<std::string> got(c.re->GroupNames().begin() + 1,
                                 c.re->GroupNames().end());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(c.re->GroupNames()[0], "");
  }
  std::vector<std::string> other;
  // The last group carries the value: eetPattern has an unnamed one before "eet", so the first
  // would not do. The order of the patterns is checked along with the names.
  for (const Regex* re : otherPatterns())
    other.push_back(re->GroupNames().back());
  EXPECT_EQ(other, (std::vector<std::string>{"nav", "remark", "sel", "pbn",
                                             "eet", "per", "reg", "rif"}));
}

TEST(BodyPatternsTest, Captures) {
  const Expressions& e = expressions();
  using Groups = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    const Regex* re;
    std::string input;
    // When false, the failure to match is all that is checked, and `want` stays empty.
    bool want_match;
    Groups want;  // named groups checked (values before the map trims)
  };
  // Without its slash a code cannot be told from the identification: number takes ABC123A1234 and
  // ssr stays empty. A cancellation with one aerodrome has it in arr, not in dep. Values are raw,
  // so alter keeps its leading blank and rif its trailing one. With EET first in the last field,
  // other starts only at REG/.
  const std::vector<Case> cases = {
      {"arrival without SSR",
       &e.ArrPatternExpression,
       "(ARR-ABC123-ZZAA-ZZBB0955)",
       true,
       {{"number", "ABC123"},
        {"ssr", ""},
        {"dep", "ZZAA"},
        {"arr", "ZZBB"},
        {"arr_time", "0955"}}},
      {"arrival, code without slash",
       &e.ArrPatternExpression,
       "(ARR-ABC123A1234-ZZAA-ZZBB0955)",
       true,
       {{"number", "ABC123A1234"}, {"ssr", ""}}},
      {"departure, code without slash",
       &e.DepPatternExpression,
       "(DEP-ABC123A1234-ZZAA0800-ZZBB)",
       true,
       {{"number", "ABC123A1234"}, {"ssr", ""}}},
      {"departure with a line feed",
       &e.DepPatternExpression,
       "(DEP-ABC123-ZZAA0800\n-ZZBB)",
       false,
       {}},
      {"departure with a space",
       &e.DepPatternExpression,
       "(DEP-ABC123 -ZZAA0800-ZZBB)",
       false,
       {}},
      {"cancellation without departure",
       &e.CnlPatternExpression,
       "(CNL-ABC123-ZZBB)",
       true,
       {{"dep", ""}, {"arr", "ZZBB"}}},
      {"delay without departure time",
       &e.DlaPatternExpression,
       "(DLA-ABC123-ZZAA-ZZBB1030)",
       true,
       {{"dep_time", ""}, {"arr_time", "1030"}}},
      {"flight plan without alternate",
       &e.FplPatternExpression,
       "(FPL-ABC123-IS\n-A320/M-S/LB1\n-ZZAA0800\n-N0450F330 DCT\n-ZZBB0200\n"
       "-PBN/A1B1)",
       false,
       {}},
      {"flight plan without indicator in last field",
       &e.FplPatternExpression,
       "(FPL-ABC123-IS\n-A320/M-S/LB1\n-ZZAA0800\n-N0450F330 DCT\n"
       "-ZZBB0200 ZZCC\n-TEST)",
       false,
       {}},
      {"flight plan with EET at the head of the last field",
       &e.FplPatternExpression,
       "(FPL-ABC123-IS\n-A320/M-S/LB1\n-ZZAA0800\n-N0450F330 DCT\n"
       "-ZZBB0200 ZZCC\n-EET/ZZXX0130 REG/B1234)",
       true,
       {{"other", "REG/B1234"}, {"alter", " ZZCC"}, {"surve", "S/LB1"}}},
      {"category",
       &e.categoryRegex,
       "(FPL-ABC123-IS",
       true,
       {{"category", "FPL"}}},
      {"no category", &e.categoryRegex, "FPL-ABC (123-", false, {}},
      {"reroute before another item",
       &e.reroutePattern,
       "RIF/PNT2 ZZDD RMK/TEST",
       true,
       {{"rif", "PNT2 ZZDD "}}},
      {"reroute last on its line",
       &e.reroutePattern,
       "RIF/PNT9 ZZEE\nRMK/X",
       false,
       {}},
      {"remark over two lines",
       &e.remarkPattern,
       "RMK/LINE ONE\nLINE TWO",
       true,
       {{"remark", "LINE ONE\nLINE TWO"}}},
      {"navigation inside a remark",
       &e.navPattern,
       "RMK/SEE NAV/ABC",
       true,
       {{"nav", "ABC"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Slot 0 takes the whole match, hence one slot more than there are groups; a group then has
    // the same index here as in GroupNames().
    std::vector<std::string_view> groups(c.re->NumberOfGroups() + 1);
    ASSERT_EQ(c.re->Search(c.input, groups), c.want_match);
    for (const auto& [name, value] : c.want) {
      const auto& names = c.re->GroupNames();
      auto it = std::find(names.begin(), names.end(), name);
      ASSERT_NE(it, names.end()) << name;
      // A group that took no part in the match reads as empty text, as ssr does for an arrival
      // without a code.
      EXPECT_EQ(groups[it - names.begin()], value) << name;
    }
  }
}

}  // namespace
}  // namespace parsers
