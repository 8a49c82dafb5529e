/*
 * Runs a pattern over a text, asking a hand-written matcher first if there is one and RE2 if it
 * declines. A Subject wraps the text and keeps a same-length copy when the bytes are not valid
 * UTF-8, so offsets found in the copy hold in the original. The public searches all go through
 * Regex::Match, which maps the groups back to original bytes on either path. The RE2 form is built
 * at most once per Regex, under a once_flag.
 */
#include "internal/parsers/regex.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/core/utf8.h"

namespace parsers {

std::string RewriteNamedGroups(std::string_view pattern) {
  // RE2 20220601 predates the "(?<name>re)" group syntax and only accepts
  // "(?P<name>re)", so the second form is rewritten before compiling.
  std::string out;
  // Each rewritten group grows the text by one byte, the 'P', so this leaves room for eight groups
  // before reallocating.
  out.reserve(pattern.size() + 8);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // An escaped character is copied with its backslash, so "\(" opens no group and "\[" no class.
    // A lone backslash at the end falls through and is copied as is.
    if (c == '\\' && i + 1 < pattern.size()) {
      out += c;
      out += pattern[++i];
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A ']' right after '[' or '[^' is a literal member of the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      // Without this, "[]?<]" would count as closed at its first ']' and the rest would be read as
      // being outside the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    // "(?<=" and "(?<!" stay as written. For "(?<arr>x)", "(?P<" is emitted and i goes from 0 to
    // 2; the loop's ++i then resumes at "arr>x)".
    if (c == '(' && pattern.compare(i, 3, "(?<") == 0 &&
        i + 3 < pattern.size() && pattern[i + 3] != '=' &&
        pattern[i + 3] != '!') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

namespace {

// True when every byte is ASCII; checks eight bytes at a time.
bool IsAscii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    // memcpy allows a load from an unaligned address.
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) & 0x80) return false;
  }
  return true;
}

}  // namespace

Subject::Subject(std::string_view original)
    : original_(original), matchable_(original) {
  if (IsAscii(original) || core::IsValidUtf8(original)) return;
  copy_.assign(original);
  std::size_t i = 0;
  while (i < copy_.size()) {
    // Lengths are read from the original, so placeholders already written cannot affect the scan.
    // An invalid byte advances it by one, keeping both texts the same length.
    std::size_t n = core::ValidUtf8SequenceLength(original, i);
    if (n == 0) {
      copy_[i] = kPlaceholder;
      n = 1;
    }
    i += n;
  }
  matchable_ = copy_;
}

bool FastMatchEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("TELEGRAM_FAST_MATCH");
    return v == nullptr ||
           (std::strcmp(v, "0") != 0 && std::strcmp(v, "off") != 0);
  }();
  return enabled;
}

Regex::Regex(std::string_view pattern, FastMatcher fast, Compile when)
    : pattern_(pattern), fast_(FastMatchEnabled() ? fast : nullptr) {
  if (when == Compile::kNow) Compiled();
}

const RE2& Regex::Compiled() const {
  std::call_once(compiled_, &Regex::Build, this);
  return *re_;
}

void Regex::Build() const {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  auto re = std::make_unique<const RE2>(RewriteNamedGroups(pattern_), options);
  if (!re->ok()) {
    std::fprintf(stderr, "cannot compile pattern \"%s\": %s\n",
                 pattern_.c_str(), re->error().c_str());
    std::exit(2);
  }
  // Slot 0 stands for the whole match, hence the + 1; groups without a name keep the empty string.
  names_.assign(re->NumberOfCapturingGroups() + 1, std::string());
  for (const auto& [index, name] : re->CapturingGroupNames()) {
    names_[index] = name;
  }
  re_ = std::move(re);
}

namespace {

bool MatchWithRe2(const RE2& re, const Subject& text, std::size_t pos,
                  RE2::Anchor anchor, std::span<std::string_view> groups) {
  // Up to 32 groups are held on the stack, so usual searches need no heap allocation here.
  constexpr std::size_t kInline = 32;
  re2::StringPiece inline_pieces[kInline];
  std::vector<re2::StringPiece> heap_pieces;
  re2::StringPiece* pieces = inline_pieces;
  if (groups.size() > kInline) {
    heap_pieces.resize(groups.size());
    pieces = heap_pieces.data();
  }
  const std::string_view m = text.matchable();
  const re2::StringPiece subject(m.data(), m.size());
  // RE2 gets the whole subject plus a start offset, not a substring, so that `^` and `\b` still
  // see the bytes before pos.
  if (!re.Match(subject, pos, subject.size(), anchor, pieces,
                static_cast<int>(groups.size()))) {
    return false;
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i] =
        text.ToOriginal(std::string_view(pieces[i].data(), pieces[i].size()));
  }
  return true;
}

}  // namespace

bool Regex::Match(const Subject& text, std::size_t pos, bool anchored,
                  std::span<std::string_view> groups) const {
  if (fast_ != nullptr) {
    switch (fast_(text.matchable(), pos, anchored, groups)) {
      case MatchOutcome::kMatch:
        // The matcher's views point into matchable(), which may be the Subject's own copy, so they
        // are rebased onto the original.
        for (std::string_view& g : groups) g = text.ToOriginal(g);
        return true;
      case MatchOutcome::kNoMatch:
        return false;
      // Whatever the matcher left in groups is overwritten if RE2 finds a match.
      case MatchOutcome::kDeclined:
        break;
    }
  }
  return MatchWithRe2(Compiled(), text, pos,
                      anchored ? RE2::ANCHOR_START : RE2::UNANCHORED, groups);
}

bool Regex::Search(const Subject& text,
                   std::span<std::string_view> groups) const {
  return Match(text, 0, false, groups);
}

bool Regex::SearchFrom(const Subject& text, std::size_t pos,
                       std::span<std::string_view> groups) const {
  return Match(text, pos, false, groups);
}

bool Regex::MatchAt(const Subject& text, std::size_t pos,
                    std::span<std::string_view> groups) const {
  return Match(text, pos, true, groups);
}

void TuneAllocatorForMatching() {
  // 64 << 20 is 67,108,864 bytes, or 64 MiB.
  constexpr int kThreshold = 64 << 20;
  mallopt(M_MMAP_THRESHOLD, kThreshold);
  mallopt(M_TRIM_THRESHOLD, kThreshold);
}

}  // namespace parsers
