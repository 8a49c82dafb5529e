#ifndef INTERNAL_PARSERS_STRICT_MATCH_H_
#define INTERNAL_PARSERS_STRICT_MATCH_H_

// Combinators for hand-written matchers of fixed patterns. A pattern is a
// type built from the nodes below; matching it is a backtracking search that
// explores the alternatives in the order a leftmost-first engine prefers
// them (greedy repetition tries the longest count first, an optional item
// tries to match before it tries to skip, an alternation tries its left
// side first), so the first match found carries the captures RE2 reports.
//
// Each node is a struct with
//   template <class K> static bool M(MatchState& s, std::size_t i, const K& k)
// that matches the node at byte i and calls the continuation k(s, j) with
// each end j in order of preference, returning true as soon as one
// continuation does. Captures are set before a continuation runs and put
// back when it fails, so a group inside a repetition holds its last
// iteration.
//
// The nodes match bytes. Over a text that is valid UTF-8 (a Subject's
// matchable text) this gives RE2's results as long as each run of "any
// character" is followed by an ASCII item, which cannot start inside a
// multi-byte character; the patterns of the catalogue are all of that kind.
//
// A search that backtracks more than its budget allows, or repeats a group
// more deeply than kMaxDepth, gives up, so that a
// hostile text costs a bounded amount of work before RE2 takes over
// (MatchOutcome::kDeclined).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "internal/parsers/regex.h"

namespace parsers::strict {

inline constexpr int kMaxGroups = 20;
inline constexpr int kMaxDepth = 200;

struct MatchState {
  std::string_view text;
  // Start and end offset of each group, group 0 being the whole match; -1
  // for a group that took no part.
  std::array<int, 2 * (kMaxGroups + 1)> cap;
  std::int64_t budget = 0;
  int depth = 0;
  bool declined = false;

  // Spends one step of the budget; false once it is exhausted.
  bool Step() {
    if (--budget >= 0) return true;
    declined = true;
    return false;
  }
};

// A literal text of up to 15 bytes, as a template argument.
struct Chars {
  char data[16] = {};
  std::size_t size = 0;
  consteval Chars(const char* s) {  // NOLINT: implicit on purpose
    while (s[size] != '\0') {
      data[size] = s[size];
      ++size;
    }
  }
};

// Byte classes. Over ASCII these are RE2's own: \s is [\t\n\f\r ], \w is
// [0-9A-Za-z_], \d is [0-9]; no byte of 0x80 and above belongs to any of
// them.
struct Upper {
  static bool Has(unsigned char c) { return c >= 'A' && c <= 'Z'; }
};
struct Digit {
  static bool Has(unsigned char c) { return c >= '0' && c <= '9'; }
};
struct UpperOrDigit {
  static bool Has(unsigned char c) { return Upper::Has(c) || Digit::Has(c); }
};
struct Word {
  static bool Has(unsigned char c) {
    return UpperOrDigit::Has(c) || (c >= 'a' && c <= 'z') || c == '_';
  }
};
struct Space {
  static bool Has(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  }
};
// `.` without the s flag: every character but the line feed.
struct NotNewline {
  static bool Has(unsigned char c) { return c != '\n'; }
};

// `.` with the s flag.
struct AnyByte {
  static bool Has(unsigned char) { return true; }
};

// `(.|\n)`: one whole character, its length read from its first byte. No
// character starts at a continuation byte.
struct AnyChar {
  template <class K>
  static bool M(MatchState& s, std::size_t i, const K& k) {
    if (i >= s.text.size()) return false;
    const auto c = static_cast<unsigned char>(s.text[i]);
    if ((c & 0xc0) == 0x80) return false;
    const std::size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    return n <= s.text.size() - i && k(s, i + n);
  }
};

// `lit`: the bytes of L.
template <Chars L>
struct Lit {
  template <class K>
  static bool M(MatchState& s, std::size_t i, const K& k) {
    if (s.text.size() - i < L.size) return false;
    if (std::memcmp(s.text.data() + i, L.data, L.size) != 0) return false;
    return k(s, i + L.size);
  }
};

// `C{min,max}`, greedy; Max < 0 for no upper bound.
template <class C, int Min, int Max>
struct Run {
  template <class K>
  static bool M(MatchState& s, std::size_t i, const K& k) {
    const std::size_t limit =
        Max < 0 ? s.text.size() - i
                : std::min<std::size_t>(s.text.size() - i, Max);
    std::size_t n = 0;
    while (n < limit && C::Has(static_cast<unsigned char>(s.text[i + n]))) {
      ++n;
    }
    for (std::size_t c = n + 1; c-- > static_cast<std::size_t>(Min);) {
      if (!s.Step()) return false;
      if (k(s, i + c)) return true;
      if (s.declined) return false;
    }
    return false;
  }
};

// Offset of the first byte of the last character of text[begin, end), which
// is not empty and valid UTF-8.
inline std::size_t LastCharStart(std::string_view text, std::size_t begin,
                                 std::size_t end) {
  std::size_t p = end - 1;
  while (p > begin && (static_cast<unsigned char>(text[p]) & 0xc0) == 0x80) {
    --p;
  }
  return p;
}

// `(.|\n)*` (Min 0) or `(.|\n)+` (Min 1), greedy, where the inner group is
// group G (the last character taken, or no part when none is). When the
// continuation can only start with the byte Next (non-zero), the ends that
// cannot are skipped without trying it.
template <int Min, int G, char Next = '\0'>
struct AnyRun {
  template <class K>
  static bool M(MatchState& s, std::size_t i, const K& k) {
    const int old_b = s.cap[2 * G];
    const int old_e = s.cap[2 * G + 1];
    for (std::size_t c = s.text.size() - i + 1;
         c-- > static_cast<std::size_t>(Min);) {
      if constexpr (Next != '\0') {
        // The last place at or before i + c that holds Next.
        const std::size_t span = std::min(c + 1, s.text.size() - i);
        const void* at = memrchr(s.text.data() + i, Next, span);
        if (at == nullptr) break;
        c = static_cast<const char*>(at) - (s.text.data() + i);
        if (c < static_cast<std::size_t>(Min)) break;
      }
      if (!s.Step()) break;
      if (c == 0) {
        s.cap[2 * G] = s.cap[2 * G + 1] = -1;
      } else {
        s.cap[2 * G] = static_cast<int>(LastCharStart(s.text, i, i + c));
        s.cap[2 * G + 1] = static_cast<int>(i + c);
      }
      if (k(s, i + c)) return true;
      if (s.declined) break;
    }
    s.cap[2 * G] = old_b;
    s.cap[2 * G + 1] = old_e;
    return false;
  }
};

// `(` N `)` as group G.
template <int G, class N>
struct Cap {
  template <class K>
  static bool M(MatchState& s, std::size_t i, const K& k) {
    return N::M(s, i, [&](MatchState& s, std::size_t j) {
      const int old_b = s.cap[2 * G];
      const int old_e = s.cap[2 * G + 1];
      s.cap[2 * G] = static_cast<int>(i);
      s.cap[2 * G + 1] = static_cast<int>(j);
      if (k(s, j)) return true;
      s.cap[2 * G] = old_b;
      s.cap[2 * G + 1] = old_e;
      return false;
    });
  }
};

// N1 N2 ... in sequence.
template <class... N>
struct Seq;
template <>
struct Seq<> {
  template <class K>
  static bool M(MatchState& s, std::size_t i, const K& k) {
    return k(s, i);
  }
};
template <class N, class... Rest>
struct Seq<N, Rest...> {
  template <class K>
  static bool M(MatchState& s, std::size_t i, const K& k) {
    if constexpr (sizeof...(Rest) == 0) {
      return N::M(s, i, k);
    } else {
      return N::M(s, i, [&](MatchState& s, std::size_t j) {
        return Seq<Rest...>::M(s, j, k);
      });
    }
  }
};

// `N?`, greedy.
template <class N>
struct Opt {
  template <class K>
  static bool M(MatchState& s, std::size_t i, const K& k) {
    if (N::M(s, i, k)) return true;
    if (s.declined) return false;
    return k(s, i);
  }
};

// `N*`, greedy. N never matches the empty text.
template <class N>
struct Star {
  template <class K>
  static bool M(MatchState& s, std::size_t i, const K& k) {
    if (!s.Step()) return false;
    if (s.depth >= kMaxDepth) {
      s.declined = true;
      return false;
    }
    ++s.depth;
    const bool more = N::M(s, i, [&](MatchState& s, std::size_t j) {
      return Star<N>::M(s, j, k);
    });
    --s.depth;
    if (more) return true;
    if (s.declined) return false;
    return k(s, i);
  }
};

// `N+`, greedy. N never matches the empty text.
template <class N>
struct Plus {
  template <class K>
  static bool M(MatchState& s, std::size_t i, const K& k) {
    return N::M(s, i, [&](MatchState& s, std::size_t j) {
      return Star<N>::M(s, j, k);
    });
  }
};

// `$` without the m flag: the end of the text.
struct TextEnd {
  template <class K>
  static bool M(MatchState& s, std::size_t i, const K& k) {
    return i == s.text.size() && k(s, i);
  }
};

// `^` without the m flag: the start of the text.
struct TextBegin {
  template <class K>
  static bool M(MatchState& s, std::size_t i, const K& k) {
    return i == 0 && k(s, i);
  }
};

// `^` and `$` with the m flag: a line's start or end.
struct LineBegin {
  template <class K>
  static bool M(MatchState& s, std::size_t i, const K& k) {
    return (i == 0 || s.text[i - 1] == '\n') && k(s, i);
  }
};
struct LineEnd {
  template <class K>
  static bool M(MatchState& s, std::size_t i, const K& k) {
    return (i == s.text.size() || s.text[i] == '\n') && k(s, i);
  }
};

// The whole-match continuation: records group 0's end.
struct Accept {
  bool operator()(MatchState& s, std::size_t j) const {
    s.cap[1] = static_cast<int>(j);
    return true;
  }
};

// Tries P at byte `start`; on a match group 0 is [start, its end).
template <class P>
bool MatchHere(MatchState& s, std::size_t start) {
  s.cap.fill(-1);
  if (!P::M(s, start, Accept{})) return false;
  s.cap[0] = static_cast<int>(start);
  return true;
}

// Copies groups 0 .. groups.size() - 1 of a match out of `s` as views into
// s.text; a group that took no part is the null view.
inline void CopyGroups(const MatchState& s,
                       std::span<std::string_view> groups) {
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const int b = s.cap[2 * g];
    groups[g] =
        b < 0 ? std::string_view() : s.text.substr(b, s.cap[2 * g + 1] - b);
  }
}

// Where a match may start, for the search loop: First(text, p) is the
// first byte at p or after it where one may, or npos; it may name bytes
// where none does, never skip one where one does.
struct AnyStart {
  static std::size_t First(std::string_view text, std::size_t p) {
    return p <= text.size() ? p : std::string_view::npos;
  }
};
struct TextStart {
  static std::size_t First(std::string_view, std::size_t p) {
    return p == 0 ? 0 : std::string_view::npos;
  }
};
// At an occurrence of L, or one byte before it when that byte is '-' and
// DashFirst (the patterns that open with "-?").
template <Chars L, bool DashFirst = false>
struct AtLiteral {
  static std::size_t First(std::string_view text, std::size_t p) {
    if (p > text.size()) return std::string_view::npos;
    const std::size_t q = text.find(std::string_view(L.data, L.size), p);
    if (q == std::string_view::npos) return q;
    if (DashFirst && q > p && text[q - 1] == '-') return q - 1;
    return q;
  }
};

// Budget of a search of `text`: a realistic telegram needs a few steps per
// byte; a text that needs far more is left to RE2.
inline std::int64_t BudgetFor(std::string_view text) {
  return 4096 + 64 * static_cast<std::int64_t>(text.size());
}

// The leftmost-first match of P, as a FastMatcher: at `pos` alone when
// `anchored`, else at the first start from `pos` on that S allows and that
// matches.
template <class P, class S = AnyStart, int Groups = 0>
MatchOutcome Search(std::string_view text, std::size_t pos, bool anchored,
                    std::span<std::string_view> groups) {
  MatchState s;
  s.text = text;
  s.budget = BudgetFor(text);
  std::size_t p = anchored ? pos : S::First(text, pos);
  while (p != std::string_view::npos && p <= text.size()) {
    if (MatchHere<P>(s, p)) {
      const std::size_t n = std::min<std::size_t>(groups.size(), Groups + 1);
      CopyGroups(s, groups.first(n));
      for (std::size_t g = n; g < groups.size(); ++g) groups[g] = {};
      return MatchOutcome::kMatch;
    }
    if (s.declined || !s.Step()) return MatchOutcome::kDeclined;
    if (anchored) break;
    p = S::First(text, p + 1);
  }
  return MatchOutcome::kNoMatch;
}

}  // namespace parsers::strict

#endif  // INTERNAL_PARSERS_STRICT_MATCH_H_
