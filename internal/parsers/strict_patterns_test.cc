#include "internal/parsers/strict_patterns.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/aviation.h"
#include "internal/parsers/aviation_parser.h"
#include "internal/parsers/body_parser.h"
#include "internal/parsers/constants.h"
#include "internal/parsers/strict_referee.h"
#include "internal/parsers/warning_capture_test_util.h"
#include "internal/parsers/whitespace.h"

namespace parsers::strict {
namespace {

// Every byte of a text this short is tried as a start.
constexpr std::size_t kAllPositions = 1 << 20;

// The texts the parser hands to the patterns for one raw telegram: the raw
// text, its envelope, each line, the trimmed body and a flight plan's other
// information.
std::vector<std::string> PiecesOf(std::string_view raw) {
  std::vector<std::string> pieces = {std::string(raw), cleanMessage(raw)};
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t nl = raw.find('\n', start);
    if (nl == std::string_view::npos) nl = raw.size();
    pieces.emplace_back(raw.substr(start, nl - start));
    start = nl + 1;
  }
  domain::ParsedMessage msg;
  const bool read =
      static_cast<bool>(ParseHeader(raw, msg, WarningCapture::Get()));
  WarningCapture::Get().Take();
  if (read) {
    const std::string body(TrimSpace(msg.Body));
    pieces.push_back(body);
    const Subject subject(body);
    if (auto g = extract(subject, expressions().FplPatternExpression)) {
      pieces.emplace_back(g->Get("other"));
    }
  }
  return pieces;
}

// The telegrams of one file: the whole file, and each part of it that ends
// with a line "NNNN".
std::vector<std::string> TelegramsOf(const std::string& data) {
  std::vector<std::string> out = {data};
  std::size_t start = 0;
  for (std::size_t p = data.find("NNNN\n"); p != std::string::npos;
       p = data.find("NNNN\n", p + 1)) {
    if (p == 0 || data[p - 1] == '\n') {
      out.push_back(data.substr(start, p + 5 - start));
      start = p + 5;
    }
  }
  return out;
}

TEST(StrictPatternsTest, AgreeWithRe2OnEveryCorpusTelegram) {
  const char* root_env = std::getenv("TELEGRAM_SOURCE_DIR");
  const std::filesystem::path root = root_env != nullptr ? root_env : ".";
  int files = 0;
  for (const char* dir :
       {"examples", "fuzz/corpus", "tests/flights", "bench/e2e"}) {
    if (!std::filesystem::is_directory(root / dir)) continue;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(root / dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string data{std::istreambuf_iterator<char>(in), {}};
      if (data.find("ZCZC") == std::string::npos &&
          data.find("(") == std::string::npos) {
        continue;
      }
      ++files;
      for (const std::string& telegram : TelegramsOf(data)) {
        for (const std::string& piece : PiecesOf(telegram)) {
          SCOPED_TRACE(entry.path().string() + ": " + piece);
          const Verdict v = CompareAll(piece, kAllPositions);
          ASSERT_EQ(v.difference, "");
          // The corpus is what the service meets, which the matchers must
          // settle without RE2's help.
          EXPECT_FALSE(v.declined);
        }
      }
    }
  }
  EXPECT_GT(files, 20) << "corpora not found under " << root;
}

// Texts where the patterns' alternatives and repetitions decide the groups:
// each is held against RE2 at every byte, for every pattern. `matched` names
// the pattern the case is about, which RE2 must match somewhere in it (so
// that the case reaches the groups), or is empty for a case about texts
// that pattern does not match.
TEST(StrictPatternsTest, AgreeWithRe2OnTrickyTexts) {
  const std::string head = "(FPL-BAW123-IS\n-A320/M-SDE2/LB1\n-EGLL1200\n";
  const std::string dest = "\n-LFPG0100 LFPO\n-";
  struct Case {
    std::string name, text, matched;
  };
  const std::vector<Case> cases = {
      {"arr number and ssr without a slash", "(ARR-ABC123-EGLL-LFPG1200)",
       "kArrPattern"},
      {"arr ssr after a slash", "(ARR-AB12/A1234-EGLL-LFPG1200)",
       "kArrPattern"},
      {"arr two slashes", "(ARR-AB/CD/EF-EGLL-LFPG1200)", ""},
      {"arr slash and nothing", "(ARR-AB/-EGLL-LFPG1200)", ""},
      {"dep ssr", "(DEP-AB12/A1234-EGLL1200-LFPG)", "kDepPattern"},
      {"dep ssr without a slash", "(DEP-AB12A1234-EGLL1200-LFPG)",
       "kDepPattern"},
      {"cnl without hyphens", "(CNL-ABC123EGLLLFPG)", "kCnlPattern"},
      {"cnl digits only", "(CNL-1234-EGLL)", "kCnlPattern"},
      {"cnl underscore number", "(CNL-_9-EGLL-LFPG)", "kCnlPattern"},
      {"cnl number takes letters", "(CNL-AB1CD2EGLL-LFPG)", "kCnlPattern"},
      {"dla times", "(DLA-ABC1-EGLL1200-LFPG1300)", "kDlaPattern"},
      {"dla without hyphens", "(DLA-ABC1EGLL1200LFPG)", "kDlaPattern"},
      {"dla digits shared by number and time", "(DLA-AB12345EGLLLFPG1300)",
       "kDlaPattern"},
      {"fpl plain", head + "-N0450F350 DCT ABC" + dest + "PBN/A1 DOF/240101)",
       "kFplPattern"},
      {"fpl surve with hyphens",
       "(FPL-BAW123-IS\n-A320/M-SDE-EGLL1200-X\n-EGLL1200\n-N0450F350 DCT" +
           dest + "DOF/240101)",
       "kFplPattern"},
      {"fpl surve ends at a hyphen in its line",
       "(FPL-BAW123-IS\n-A320-SDE-EGLL1200\n-N0450F350 DCT" + dest + "DOF/1)",
       "kFplPattern"},
      {"fpl route holds lines like a destination",
       head + "-N0450F350 DCT" + dest + "XYZ/1 DCT\n-LFPG0200 EDDF\n-DOF/2)",
       "kFplPattern"},
      {"fpl several alternates and an eet group",
       head + "-M082F350  DCT  ABC\nDEF\n-LFPG0100 LFPO EDDF\n"
              "-EET/LFFF0010 EDGG0020 RMK/X\nY)",
       "kFplPattern"},
      {"fpl eet group takes what other needs",
       head + "-N0450F350 DCT" + dest + "EET/LFFF0010)", ""},
      {"fpl level takes the speed's digits",
       head + "-N0450 DCT" + dest + "DOF/1)", "kFplPattern"},
      {"fpl a second opening",
       "(FPL-X(" + head.substr(1) + "-N0450F350 R" + dest + "DOF/1)",
       "kFplPattern"},
      {"fpl without closing", head + "-N0450F350 DCT" + dest + "DOF/1", ""},
      {"fpl route of spaces", head + "-N0450F350   " + dest + "DOF/1)",
       "kFplPattern"},
      {"fpl alternate after two spaces",
       head + "-N0450F350 DCT\n-LFPG0100  LFPO\n-DOF/1)", "kFplPattern"},
      {"fpl other with line feeds and parentheses",
       head + "-N0450F350 DCT" + dest + "RMK/(A)\n-B)\n)", "kFplPattern"},
      {"fpl stray and multi-byte characters in the route",
       head + "-N0450F350 D\xff\xc3\xa9" + dest + "DOF/1\xe2\x80\x83)",
       "kFplPattern"},
      {"envelope with a character before and after",
       "x\xc3\xa9ZCZC A\nNNNN\xc3\xa9", "kBodyOnlyPattern"},
      {"envelope ending in five capitals", "ZZCZC aNNNNN", "kBodyOnlyPattern"},
      {"envelope without a body", "ZCZCNNNN", "kBodyOnlyPattern"},
      {"envelope stray bytes",
       "\xff"
       "ZCZC \xfe\nNNNN\xff",
       "kBodyOnlyPattern"},
      {"envelope with two starts and two ends", "ZCZC 1\nZCZC 2\nNNNN\nNNNN\n",
       "kBodyOnlyPattern"},
      {"envelope with two characters after the end", "ZCZC 1\nNNNN\n\n", ""},
      {"blank lines of every kind", "a\n \n\t\r\n\n\f\nb \n\r\r\n \n",
       "kEmptyLineRemovePattern"},
      {"blank lines at the ends", " \n\nx\n\n  ", "kEmptyLineRemovePattern"},
      {"vertical tab is no white space", "a\n\v\nb", ""},
      {"originator forms", "12a 34 ABC\n1234\tAB\n99999 \nX 7 Q",
       "kOriginatorPattern"},
      {"items with hyphens and spaces",
       "-EET/EGLL0100 LFPG0200  X EET/ABCD1234\n-PER/C PER/_ NAV/_x1 "
       "SEL/AB-CD",
       "kEetPattern"},
      {"eet after a hyphen", "X-EET/EGLL0100\n", "kEetPattern"},
      {"performance after a hyphen", "-PER/C", "kPerformancePattern"},
      {"reroute ends at the last indicator on its line",
       "RIF/ABC DEF/GHI/ X\nRIF/A B/C", "kReroutePattern"},
      {"remark runs to the end", "RMK/A\nB RMK/C", "kRemarkPattern"},
      {"categories", "x(-(ab-(AB(CD-", "kCategoryPattern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = CompareAll(c.text, kAllPositions);
    EXPECT_EQ(v.difference, "");
    EXPECT_FALSE(v.declined);
    if (c.matched.empty()) continue;
    for (const FastPattern& p : FastPatterns()) {
      if (p.name == c.matched) {
        EXPECT_TRUE(Regex(p.pattern).Search(c.text, {})) << p.name;
      }
    }
  }
}

// A text that would cost the backtracking matcher far more than its budget
// (a number of thousands of digits, tried at every split) is declined, and
// the expression then answers with RE2.
TEST(StrictPatternsTest, DeclinesAHostileTextAndRe2Answers) {
  const std::string text = "(CNL-A" + std::string(20000, '1') + "X)";
  std::array<std::string_view, 5> groups;
  EXPECT_EQ(Cnl(text, 0, false, groups), MatchOutcome::kDeclined);
  EXPECT_FALSE(expressions().CnlPatternExpression.Search(text, groups));

  const std::string matching = "(CNL-A" + std::string(20000, '1') + "-EGLL)";
  EXPECT_EQ(Cnl(matching, 0, false, groups), MatchOutcome::kMatch);
  EXPECT_EQ(groups[2].size(), 20001u);
}

}  // namespace
}  // namespace parsers::strict
