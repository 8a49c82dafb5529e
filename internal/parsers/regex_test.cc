#include "internal/parsers/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parsers {
namespace {

TEST(RewriteNamedGroupsTest, Cases) {
  struct Case {
    std::string name, input, want;
  };
  const std::vector<Case> cases = {
      {"angle form", "(?<arr>[A-Z]{4})", "(?P<arr>[A-Z]{4})"},
      {"P form untouched", "(?P<arr>x)(?<b>y)", "(?P<arr>x)(?P<b>y)"},
      {"escaped parenthesis", R"(\(?<x)", R"(\(?<x)"},
      {"inside a class", "[(?<]x", "[(?<]x"},
      {"bracket first in a class", "[]?<](?<n>a)", "[]?<](?P<n>a)"},
      {"look-behind forms untouched", "(?<=a)(?<!b)", "(?<=a)(?<!b)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RewriteNamedGroups(c.input), c.want);
  }
}

// Each stray byte behaves like U+FFFD: one character for `.`, in none of the
// positive classes the catalogue uses, and captures come back as the original
// bytes.
TEST(RegexTest, StrayBytesMatchLikeReplacementCharacters) {
  struct Case {
    std::string name, pattern, input;
    bool want_match;
    std::string want_group1;
  };
  const std::vector<Case> cases = {
      {"dot takes a stray byte", "^a(.)b$",
       "a\xff"
       "b",
       true, "\xff"},
      {"dot takes one stray byte only", "^a(.)b$",
       "a\xff\xfe"
       "b",
       false, ""},
      {"two dots take two stray bytes", "^a(..)b$",
       "a\xff\xfe"
       "b",
       true, "\xff\xfe"},
      {"no class takes it", R"(^a([\w\s\dA-Z[:punct:]])b$)",
       "a\xff"
       "b",
       false, ""},
      {"truncated sequence is a stray byte", "^(.)$", "\xe2\x80", false, ""},
      {"valid UTF-8 is one character", "^(.)$", "\xe2\x80\x83", true,
       "\xe2\x80\x83"},
      {"NUL is a character", "^a(.)b$", std::string("a\0b", 3), true,
       std::string("\0", 1)},
      {"captures cut from the original around the stray byte", "(?P<x>[A-Z]+)",
       "\xff"
       "ABC\xff",
       true, "ABC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Regex re(c.pattern);
    std::vector<std::string_view> groups(re.NumberOfGroups() + 1);
    ASSERT_EQ(re.Search(c.input, groups), c.want_match);
    if (c.want_match) {
      EXPECT_EQ(groups[1], c.want_group1);
      // Views into the caller's text, not into a copy.
      EXPECT_GE(groups[1].data(), c.input.data());
      EXPECT_LE(groups[1].data() + groups[1].size(),
                c.input.data() + c.input.size());
    }
  }
}

TEST(RegexTest, GroupThatTookNoPartIsEmpty) {
  Regex re("a(?P<x>b)?(?<y>c)");
  EXPECT_EQ(re.GroupNames(), (std::vector<std::string>{"", "x", "y"}));
  std::vector<std::string_view> groups(3);
  ASSERT_TRUE(re.Search("zac", groups));
  EXPECT_EQ(groups[0], "ac");
  EXPECT_TRUE(groups[1].empty());
  EXPECT_EQ(groups[2], "c");
}

TEST(RegexDeathTest, RejectedPatternStopsWithItsText) {
  EXPECT_EXIT(Regex("(?P<x>unclosed"), testing::ExitedWithCode(2),
              "cannot compile pattern \"\\(\\?P<x>unclosed\": missing \\)");
}

// Compiled on first use, a rejected pattern goes unnoticed while its
// hand-written matcher answers, and stops the process at the first search
// that needs RE2 (a match that is declined) or the first look at its groups.
TEST(RegexDeathTest, PatternCompiledOnFirstUseStopsWhenFirstNeeded) {
  const FastMatcher answers = [](std::string_view text, std::size_t, bool,
                                 std::span<std::string_view>) {
    return text == "declined" ? MatchOutcome::kDeclined
                              : MatchOutcome::kNoMatch;
  };
  const Regex lazy("(?P<x>unclosed", answers, Regex::Compile::kOnFirstUse);
  EXPECT_EQ(lazy.pattern(), "(?P<x>unclosed");
  const char* const rejected =
      "cannot compile pattern \"\\(\\?P<x>unclosed\": missing \\)";
  if (FastMatchEnabled()) {
    EXPECT_FALSE(lazy.Search("answered", {}));
    EXPECT_EXIT(lazy.Search("declined", {}), testing::ExitedWithCode(2),
                rejected);
  }
  EXPECT_EXIT(lazy.NumberOfGroups(), testing::ExitedWithCode(2), rejected);
}

}  // namespace
}  // namespace parsers
