// The field reader's pieces on their own: message types, where an open
// message ends, and the items of field 18.
#include <gtest/gtest.h>

#include <string>

#include "internal/parsers/icao_heading.h"
#include "internal/parsers/icao_items.h"

namespace parsers {
namespace {

TEST(IcaoHeadingTest, MessageTypes) {
  for (const char* type :
       {"ACK", "ACP", "ALR", "ARR", "CDN", "CHG", "CNL", "CPL", "DEP", "DLA",
        "EST", "FPL", "LAM", "RCF", "REJ", "RQP", "RQS", "SPL"}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(icao::IsMessageType(type));
  }
  const std::string not_types[] = {
      "",      "FP",  "FPLX", "fpl", "FPM",
      "EPL",   "AAA", "ZZZ",  "SP",  std::string("FP\0", 3),
      "\xC6PL"};
  for (const std::string& type : not_types) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(icao::IsMessageType(type));
  }
}

// An open message ends at the start of a line that begins (after blanks)
// with "NNNN", at an ETX, or at the end of the text, whichever comes first;
// lines long and short, so that either comes inside a block of sixteen
// bytes or after one.
TEST(IcaoHeadingTest, OpenMessageEnds) {
  const std::string long_line(40, 'X');
  const struct {
    std::string name;
    std::string raw;
    std::size_t from;
    std::size_t want;
  } cases[] = {
      {"end line", "-A\n-B\nNNNN\n", 0, 6},
      {"end line after long lines", long_line + "\n" + long_line + "\nNNNN", 0,
       82},
      {"blanks and CR before NNNN", "-A\n \t\rNNNN\n", 0, 3},
      {"NNNN inside a line does not end", "-A NNNN\n-B NNNN", 0, 15},
      {"NNN is not enough", "-A\nNNN", 0, 6},
      {"ETX first", "-A\x03\nNNNN\n", 0, 2},
      {"ETX after long lines", long_line + "\n" + long_line + "\x03\nNNNN", 0,
       81},
      {"end line before ETX", "-A\nNNNN\x03", 0, 3},
      {"searched from an offset", "NNNN\n-A\nNNNN", 1, 8},
      {"line feed last", long_line + "\n", 0, 41},
      {"none", long_line, 0, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(icao::OpenEnd(c.raw, c.from), c.want);
  }
}

TEST(OtherItemsTest, ItemsOnlyAtItemStarts) {
  using I = icao::OtherItems;
  const struct {
    std::string name;
    std::string text;
    I::Indicator indicator;
    std::string want;
  } cases[] = {
      {"value runs to the next item", "NAV/RNVD1 GBAS DOF/261220", I::kNav,
       "RNVD1 GBAS"},
      {"value over lines", "EET/EGTT0020\nLFFF0100 REG/X", I::kEet,
       "EGTT0020\nLFFF0100"},
      {"first of two wins", "REG/AAAA REG/BBBB", I::kReg, "AAAA"},
      {"not inside a word", "RIF/ABCDEP/X", I::kDep, ""},
      {"not inside a remark", "RMK/SEE PER/A", I::kPer, ""},
      {"remark keeps everything", "STS/HOSP RMK/A-B REG/C\nD", I::kRmk,
       "A-B REG/C\nD"},
      {"DOF without slash", "DOF261220 REG/A", I::kDof, "261220"},
      {"DOF glued to the next item", "DOF/261220REG/A", I::kReg, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(icao::OtherItems(c.text).Get(c.indicator), c.want);
  }
  EXPECT_EQ(icao::OtherItems("DOF/2612").DateOfFlight(), "");
  EXPECT_EQ(icao::OtherItems("DOF/261220").DateOfFlight(), "261220");
}

}  // namespace
}  // namespace parsers
