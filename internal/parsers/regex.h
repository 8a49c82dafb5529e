#ifndef INTERNAL_PARSERS_REGEX_H_
#define INTERNAL_PARSERS_REGEX_H_

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parsers {

// Returns `pattern` with every named group opened as "(?<name>" rewritten to
// "(?P<name>". Escaped parentheses and parentheses inside character classes
// are left alone.
std::string RewriteNamedGroups(std::string_view pattern);

// A text prepared for matching. RE2 in UTF-8 mode lets neither `.` nor any
// class match a byte that is not part of valid UTF-8, so a single stray byte
// would make a whole telegram unmatchable. A Subject shows RE2 a copy in
// which each such byte is replaced by kPlaceholder, a one-byte character that
// `.` matches and no class or literal of the catalogue does, which is how
// U+FFFD in that place would behave. Captures are then cut from the
// original at the same offsets, so callers only ever see original bytes.
// Valid UTF-8 (the common case) is matched in place, without a copy.
//
// The Subject borrows `original`, which must outlive it.
class Subject {
 public:
  static constexpr char kPlaceholder = '\x1a';

  explicit Subject(std::string_view original);
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  std::string_view original() const { return original_; }
  // The text RE2 sees: `original` itself, or the placeholder copy.
  std::string_view matchable() const { return matchable_; }

  // The part of `original` at the offsets of `piece`, a view into
  // matchable(); a group that took no part in a match (null data) gives the
  // empty view.
  std::string_view ToOriginal(std::string_view piece) const {
    if (piece.data() == nullptr) return {};
    return original_.substr(piece.data() - matchable_.data(), piece.size());
  }

 private:
  std::string_view original_;
  std::string copy_;
  std::string_view matchable_;
};

// What a hand-written matcher made of one search.
enum class MatchOutcome { kMatch, kNoMatch, kDeclined };

// A hand-written matcher that stands in for RE2 on one fixed pattern. It
// searches `text` (a Subject's matchable text) the way Regex::Match does:
// the leftmost-first match that starts at byte `pos` (`anchored`) or at any
// byte from `pos` on, the text before `pos` counting as context. On kMatch
// it fills groups[i] for i < groups.size() with exactly the views RE2 would
// give (the null view for a group that took no part); kNoMatch means RE2
// finds no match either; kDeclined means the text is outside what the
// matcher settles within its bounds, and RE2 must decide. The groups are
// unspecified unless the outcome is kMatch.
using FastMatcher = MatchOutcome (*)(std::string_view text, std::size_t pos,
                                     bool anchored,
                                     std::span<std::string_view> groups);

// True unless the environment variable TELEGRAM_FAST_MATCH is "0" or "off"
// when the process first asks: the switch that leaves every search to RE2,
// for comparing the two in benchmarks and when debugging.
bool FastMatchEnabled();

// One compiled expression, immutable after construction and safe to share
// between threads (RE2 keeps its per-search state per search).
class Regex {
 public:
  // When the RE2 form is compiled: in the constructor, or when a search
  // first needs RE2 (or re2(), NumberOfGroups(), GroupNames() is first
  // called), so that a process that never needs it (its hand-written
  // matcher answers, or its parser profile is not used) does not pay for
  // compiling it.
  enum class Compile { kNow, kOnFirstUse };

  // Compiles `pattern` (after RewriteNamedGroups) with RE2 in UTF-8 mode
  // and its default Perl-like syntax, at the time `when` says. A pattern
  // RE2 rejects ends the process with a message naming the pattern and
  // RE2's complaint: the patterns are fixed, so this only happens the
  // first time the pattern is compiled. `fast`, when given and
  // FastMatchEnabled(), is asked first on every search, RE2 only when it
  // declines; it must give RE2's groups for `pattern`. Compiling on first
  // use is safe from several threads at once.
  explicit Regex(std::string_view pattern, FastMatcher fast = nullptr,
                 Compile when = Compile::kNow);
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The pattern as written, before any rewrite.
  const std::string& pattern() const { return pattern_; }
  const RE2& re2() const { return Compiled(); }
  // Number of capturing groups, not counting the whole match.
  int NumberOfGroups() const { return Compiled().NumberOfCapturingGroups(); }
  // Group names by number; index 0 (the whole match) and unnamed groups are
  // empty. Size NumberOfGroups() + 1.
  const std::vector<std::string>& GroupNames() const {
    Compiled();
    return names_;
  }

  // Leftmost-first search. On a match fills groups[i] with the text of
  // group i (0 being the whole match), for i < groups.size(), as views into
  // text.original(); a group that took no part is empty. groups may be
  // shorter than NumberOfGroups() + 1 (fewer groups are then extracted, and
  // fewer is cheaper); an empty span only tests for a match.
  bool Search(const Subject& text, std::span<std::string_view> groups) const;
  bool Search(std::string_view text, std::span<std::string_view> groups) const {
    return Search(Subject(text), groups);
  }
  // As Search, but only a match that starts at byte `pos` of the text
  // counts (the text before `pos` still counts as context).
  bool MatchAt(const Subject& text, std::size_t pos,
               std::span<std::string_view> groups) const;
  // As Search, but the leftmost match that starts at byte `pos` or later
  // (the text before `pos` still counts as context).
  bool SearchFrom(const Subject& text, std::size_t pos,
                  std::span<std::string_view> groups) const;

 private:
  bool Match(const Subject& text, std::size_t pos, bool anchored,
             std::span<std::string_view> groups) const;

  // The compiled form, compiling it first if need be.
  const RE2& Compiled() const;
  void Build() const;

  std::string pattern_;
  FastMatcher fast_ = nullptr;
  // Set once, by Build, under compiled_; read-only afterwards.
  mutable std::once_flag compiled_;
  mutable std::unique_ptr<const RE2> re_;
  mutable std::vector<std::string> names_;
};

// Raises glibc's mmap and trim thresholds so that RE2's per-search scratch
// memory on texts of a few kilobytes is reused from the heap instead of
// being mapped and returned to the kernel on every search. Call once, early
// in main, before threads start.
void TuneAllocatorForMatching();

}  // namespace parsers

#endif  // INTERNAL_PARSERS_REGEX_H_
