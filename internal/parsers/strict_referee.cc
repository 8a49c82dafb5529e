/*
 * Checks the hand-written matchers against RE2 by running both on the same text and comparing
 * every group by position. CompareAll calls Compare for the patterns in turn; Compare fetches the
 * RE2 expression from Reference and calls One for each search. One returns an empty text for
 * agreement, and the first description of a difference stops the loops above it. A declined search
 * is noted in the verdict and counts as no difference.
 */
#include "internal/parsers/strict_referee.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "internal/parsers/regex.h"

namespace parsers::strict {

namespace {

// Must be at least the largest group count plus one for the whole match; Fpl needs 19.
constexpr std::size_t kGroups = 24;

// The RE2 side: an expression compiled from the pattern text, with no
// hand-written matcher in front of it.
const Regex& Reference(std::string_view pattern) {
  static std::mutex mu;
  static auto* compiled = new std::map<std::string, std::unique_ptr<Regex>>;
  // Guards both the lookup and the compilation. The returned reference outlives the lock because
  // entries are never removed and each Regex stays where it was allocated.
  std::lock_guard<std::mutex> lock(mu);
  auto& re = (*compiled)[std::string(pattern)];
  if (re == nullptr) re = std::make_unique<Regex>(pattern);
  return *re;
}

std::string Show(std::string_view text, std::string_view g) {
  // A null pointer marks a group that took no part, unlike an empty group, which still has a place
  // such as [4,4).
  if (g.data() == nullptr) return "none";
  return fmt::format("[{},{}) \"{}\"", g.data() - text.data(),
                     g.data() - text.data() + g.size(), g);
}

// One search on both sides; a difference or the empty text.
std::string One(const FastPattern& fast, const RE2& re, std::string_view m,
                std::size_t pos, bool anchored, bool& declined) {
  const std::size_t n = static_cast<std::size_t>(fast.groups) + 1;
  std::array<std::string_view, kGroups> got;
  const MatchOutcome outcome =
      fast.match(m, pos, anchored, std::span(got.data(), n));
  // With no answer from the matcher there is nothing to compare, so RE2 is not run.
  if (outcome == MatchOutcome::kDeclined) {
    declined = true;
    return {};
  }
  std::array<re2::StringPiece, kGroups> want;
  const bool matched =
      re.Match(re2::StringPiece(m.data(), m.size()), pos, m.size(),
               anchored ? RE2::ANCHOR_START : RE2::UNANCHORED, want.data(),
               static_cast<int>(n));
  const std::string where = fmt::format(
      "{} {} at {}", fast.name, anchored ? "anchored" : "searching", pos);
  if (matched != (outcome == MatchOutcome::kMatch)) {
    return fmt::format("{}: RE2 {}, the matcher {}", where,
                       matched ? "matches" : "does not match",
                       matched ? "does not" : "does");
  }
  if (!matched) return {};
  for (std::size_t g = 0; g < n; ++g) {
    const std::string_view w(want[g].data(), want[g].size());
    // Pointers are compared, not characters: the same letters found elsewhere in the text are a
    // difference, and so is an unset group against an empty one.
    const bool same = (w.data() == nullptr) == (got[g].data() == nullptr) &&
                      (w.data() == nullptr || (w.data() == got[g].data() &&
                                               w.size() == got[g].size()));
    if (!same) {
      return fmt::format("{}: group {}: RE2 {}, the matcher {}", where, g,
                         Show(m, w), Show(m, got[g]));
    }
  }
  return {};
}

}  // namespace

Verdict Compare(const FastPattern& fast, std::string_view text,
                std::size_t max_positions) {
  Verdict verdict;
  const Regex& reference = Reference(fast.pattern);
  // One sizes its spans from fast.groups, so the counts must agree before any search.
  if (reference.NumberOfGroups() != fast.groups) {
    verdict.difference =
        fmt::format("{}: RE2 has {} groups, the matcher {}", fast.name,
                    reference.NumberOfGroups(), fast.groups);
    return verdict;
  }
  // Must stay alive through the loop, since m and the groups may point into it.
  const Subject subject(text);
  const std::string_view m = subject.matchable();
  verdict.difference =
      One(fast, reference.re2(), m, 0, false, verdict.declined);
  // The end of the text is a position too, where EmptyLineRemove can match an empty last line.
  const std::size_t last = std::min(m.size(), max_positions);
  for (std::size_t pos = 0; pos <= last && verdict.difference.empty(); ++pos) {
    verdict.difference =
        One(fast, reference.re2(), m, pos, true, verdict.declined);
    // The search from 0 was already made above the loop.
    if (verdict.difference.empty() && pos > 0) {
      verdict.difference =
          One(fast, reference.re2(), m, pos, false, verdict.declined);
    }
  }
  return verdict;
}

Verdict CompareAll(std::string_view text, std::size_t max_positions) {
  Verdict all;
  for (const FastPattern& fast : FastPatterns()) {
    Verdict v = Compare(fast, text, max_positions);
    // Covers the patterns compared so far; those after a difference are not run.
    all.declined = all.declined || v.declined;
    if (!v.difference.empty()) {
      all.difference = std::move(v.difference);
      break;
    }
  }
  return all;
}

}  // namespace parsers::strict
