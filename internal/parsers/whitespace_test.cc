/*
 * Table-driven tests run TrimSpace and SplitFields over short literals, with SCOPED_TRACE adding
 * the row's name to a failure so that one loop can serve several cases.
 */
#include "internal/parsers/whitespace.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace parsers {
namespace {

TEST(WhitespaceTest, TrimSpace) {
  struct Case {
    std::string name, input, want;
  };
  const std::vector<Case> cases = {
      {"ASCII set", " \t\n\v\f\rA B\r\n", "A B"},
      {"Unicode set",
       "\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000A"
       "\u3000\u0085",
       "A"},
      {"not white space: zero-width space, U+FFFD, stray byte", "\u200bA\xff",
       "\u200bA\xff"},
      {"a stray continuation byte before a space stays", "A\x85 ", "A\x85"},
      {"only white space", " \u00a0\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.input), c.want);
  }
}

TEST(WhitespaceTest, SplitFields) {
  struct Case {
    std::string name, input;
    std::vector<std::string> want;  // at most three fields
  };
  // The four-field row yields 3: the space behind C stores the third view, and the full output
  // array ends the scan before D.
  const std::vector<Case> cases = {
      {"runs and ends",
       "  ZCZC \t QXA123\u00a0\u00a0141230 \r",
       {"ZCZC", "QXA123", "141230"}},
      {"only the first three", "A B C D", {"A", "B", "C"}},
      {"one field", "FF\r", {"FF"}},
      {"none", " \u3000 ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::string_view, 3> fields;
    std::size_t n = SplitFields(c.input, fields);
    // Only the first n views were written, so the comparison stops there; with n at 0 it builds an
    // empty vector.
    EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + n),
              c.want);
  }
}

}  // namespace
}  // namespace parsers
