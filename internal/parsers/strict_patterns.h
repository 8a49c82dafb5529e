#ifndef INTERNAL_PARSERS_STRICT_PATTERNS_H_
#define INTERNAL_PARSERS_STRICT_PATTERNS_H_

#include <span>
#include <string_view>

#include "internal/parsers/regex.h"

namespace parsers::strict {

// Hand-written matchers of the strict profile's patterns (constants.h), one
// for each pattern text. Each gives exactly the groups RE2 gives for its
// pattern, or declines (see FastMatcher).

// The envelope and its clean-up.
MatchOutcome EmptyLineRemove(std::string_view text, std::size_t pos,
                             bool anchored, std::span<std::string_view> groups);
MatchOutcome BodyOnly(std::string_view text, std::size_t pos, bool anchored,
                      std::span<std::string_view> groups);
MatchOutcome Originator(std::string_view text, std::size_t pos, bool anchored,
                        std::span<std::string_view> groups);

// The body catalogue.
MatchOutcome Arr(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups);
MatchOutcome Dep(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups);
MatchOutcome Fpl(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups);
MatchOutcome Cnl(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups);
MatchOutcome Dla(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups);
MatchOutcome Category(std::string_view text, std::size_t pos, bool anchored,
                      std::span<std::string_view> groups);

// The items of a flight plan's other information.
MatchOutcome Nav(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups);
MatchOutcome Remark(std::string_view text, std::size_t pos, bool anchored,
                    std::span<std::string_view> groups);
MatchOutcome Sel(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups);
MatchOutcome Pbn(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups);
MatchOutcome Eet(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups);
MatchOutcome Performance(std::string_view text, std::size_t pos, bool anchored,
                         std::span<std::string_view> groups);
MatchOutcome Reg(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups);
MatchOutcome Reroute(std::string_view text, std::size_t pos, bool anchored,
                     std::span<std::string_view> groups);

// A pattern text of constants.h and its hand-written matcher.
struct FastPattern {
  std::string_view name;     // the pattern's constant, e.g. "kFplPattern"
  std::string_view pattern;  // its text
  FastMatcher match;
  int groups;  // capturing groups, not counting the whole match
};

// Every pattern of the strict profile with its matcher, for the tests and
// the fuzz target that hold each against RE2.
std::span<const FastPattern> FastPatterns();

}  // namespace parsers::strict

#endif  // INTERNAL_PARSERS_STRICT_PATTERNS_H_
