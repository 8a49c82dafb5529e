/*
 * Runs SplitTelegrams over a table of inputs and compares the pieces with those wanted, byte for
 * byte. A wanted piece keeps its end signal and line end, so the pieces joined give the input
 * back, less any white space dropped at the end.
 */
#include "tools/telegram_files.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(SplitTelegramsTest, CutsOnlyAtALineThatIsExactlyTheEndSignal) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> want;
  };
  const std::string a = "ZCZC QXA101 100800\nFF EGLLZPZX\n(CNL-A1-LFPG-EGLL)\n";
  const std::string b = "ZCZC QXA102 100801\nFF EGLLZPZX\n(CNL-B2-LFPG-EGLL)\n";
  // The near misses (a leading space, a fifth N, a second NNNN) share one input, so a wrong cut at
  // any of them breaks the single wanted piece.
  const std::vector<Case> cases = {
      {"two telegrams",
       a + "NNNN\n" + b + "NNNN\n",
       {a + "NNNN\n", b + "NNNN\n"}},
      {"end signal inside a remark does not cut",
       "(FPL-A1-IS-C172/L-S/C-LFPG1000-N0100VFR DCT-EGLL0100-RMK/NNNN SEEN)\n"
       "NNNN\n" +
           b + "NNNN\n",
       {"(FPL-A1-IS-C172/L-S/C-LFPG1000-N0100VFR DCT-EGLL0100-RMK/NNNN SEEN)\n"
        "NNNN\n",
        b + "NNNN\n"}},
      {"end signal with other text on its line does not cut",
       a + "NNNN NNNN\n" + " NNNN\n" + "NNNNN\n" + "xNNNN\n" + b + "NNNN\n",
       {a + "NNNN NNNN\n" + " NNNN\n" + "NNNNN\n" + "xNNNN\n" + b + "NNNN\n"}},
      {"carriage return line ends are exact",
       "A\r\nNNNN\r\nB\r\r\nNNNN\r\r\nC\r\n",
       {"A\r\nNNNN\r\n", "B\r\r\nNNNN\r\r\n", "C\r\n"}},
      {"end signal as the last line without line end",
       a + "NNNN",
       {a + "NNNN"}},
      {"remainder of white space dropped",
       a + "NNNN\n\n \t\r\n\n",
       {a + "NNNN\n"}},
      {"remainder with text kept", a + "NNNN\n" + b, {a + "NNNN\n", b}},
      {"no end signal: one telegram", a, {a}},
      {"nothing", "", {}},
      {"only white space", "\n\n  \n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The views point into c.input, which lives as long as the table. They are copied to strings
    // to compare with the wanted ones.
    const std::vector<std::string_view> got = tools::SplitTelegrams(c.input);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want);
  }
}

}  // namespace
