#ifndef INTERNAL_PARSERS_ADEXP_BITMAPS_H_
#define INTERNAL_PARSERS_ADEXP_BITMAPS_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The ADEXP reader's view of a message: one bit per byte in each of a few
// bitmaps (blanks, capitals and digits, keyword starts and ends), and the
// searches over them. Inline, as the reader's inner loop uses them.
namespace parsers::adexp {

// The text is read as whole words of 64 bytes, one bit of each bitmap
// below per byte, and with zeros after it: at least one, so that every
// search of a bitmap stops inside it, and sixteen past the last word, so
// that eight bytes can be loaded from any offset up to it.
constexpr std::size_t kWordBytes = 64;

inline std::size_t WordsFor(std::size_t n) { return n / kWordBytes + 1; }

// One bit per byte of the text, the first byte in the lowest bit of the
// first word.
struct Bitmaps {
  std::uint64_t* solid;  // no blank: every byte but ' ', '\t' and '\n'
  std::uint64_t* alnum;  // capitals and digits
  // A hyphen at the start of the text or after a blank, before a capital.
  std::uint64_t* start;
  // The first byte after the capitals and digits that follow each bit of
  // `start`: the two alternate, the n-th of `end` closing the n-th keyword.
  std::uint64_t* end;
};

// Replaces the line feeds of `p` (`words` words of bytes) by blanks and
// fills `b`. Sixteen bytes at a time where the machine allows: a message
// is read at once rather than keyword by keyword, with no branch that
// depends on the text.
inline void Classify(char* p, std::size_t words, const Bitmaps& b) {
  std::uint64_t blank_before = 1;        // the text's start counts as a blank
  std::uint64_t hyphen_after_blank = 0;  // in the word before
  bool carry = false;                    // a keyword runs into this word
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t blank = 0, hyphen = 0, alnum = 0, upper = 0;
    char* const q = p + w * kWordBytes;
#if defined(__SSE2__)
    for (int k = 0; k < 4; ++k) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * k));
      const __m128i lf = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
      // '\n' ^ 0x2a is ' '.
      v = _mm_xor_si128(v, _mm_and_si128(lf, _mm_set1_epi8('\n' ^ ' ')));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16 * k), v);
      const __m128i blanks =
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                       _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
      // A byte in [lo, lo + count) as a signed compare: shifted so that lo
      // becomes -128.
      const auto in = [v](char lo, int count) {
        const __m128i shifted =
            _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
        return _mm_cmplt_epi8(shifted,
                              _mm_set1_epi8(static_cast<char>(-128 + count)));
      };
      const auto bits = [](__m128i m) {
        return static_cast<std::uint64_t>(
            static_cast<unsigned>(_mm_movemask_epi8(m)));
      };
      const __m128i capitals = in('A', 26);
      blank |= bits(blanks) << (16 * k);
      hyphen |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('-'))) << (16 * k);
      upper |= bits(capitals) << (16 * k);
      alnum |= bits(_mm_or_si128(capitals, in('0', 10))) << (16 * k);
    }
#else
    for (std::size_t k = 0; k < kWordBytes; ++k) {
      if (q[k] == '\n') q[k] = ' ';
      const char c = q[k];
      const std::uint64_t bit = std::uint64_t{1} << k;
      if (c == ' ' || c == '\t') blank |= bit;
      if (c == '-') hyphen |= bit;
      if (c >= 'A' && c <= 'Z') upper |= bit;
      if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) alnum |= bit;
    }
#endif
    b.solid[w] = ~blank;
    b.alnum[w] = alnum;
    const std::uint64_t after_blank = hyphen & ((blank << 1) | blank_before);
    b.start[w] = after_blank & (upper >> 1);
    // The capital after a hyphen that ends the word before opens this one.
    if (w > 0) b.start[w - 1] |= hyphen_after_blank & (upper << 63);
    // One added at the first capital of each keyword carries through its
    // capitals and digits to the byte after them, and a keyword that runs
    // past the word's end carries into the next.
    const std::uint64_t first =
        ((after_blank << 1) | (hyphen_after_blank >> 63)) & upper;
    std::uint64_t sum;
    const bool over = __builtin_add_overflow(alnum, first, &sum);
    const bool over_carry =
        __builtin_add_overflow(sum, std::uint64_t{carry}, &sum);
    carry = over || over_carry;
    b.end[w] = sum & ~alnum;
    hyphen_after_blank = after_blank;
    blank_before = blank >> 63;
  }
}

// The first offset at or after `i` whose bit is set in `m`; one is set
// past the text (see kWordBytes).
inline std::size_t NextSet(const std::uint64_t* m, std::size_t i) {
  std::size_t w = i / kWordBytes;
  std::uint64_t bits = m[w] & (~std::uint64_t{0} << (i % kWordBytes));
  while (bits == 0) bits = m[++w];
  return w * kWordBytes + static_cast<std::size_t>(std::countr_zero(bits));
}

// True for a byte that the bitmap `solid` marks: line feeds are blanks by
// the time it is asked.
inline bool Solid(char c) { return c != ' ' && c != '\t'; }

// One load of eight bytes at `p` as a number, the first byte lowest.
inline std::uint64_t Load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) {
    w = __builtin_bswap64(w);
  }
  return w;
}

// The last offset before `i` whose bit is set in `m`, given that one is
// set before `i`.
inline std::size_t PrevSet(const std::uint64_t* m, std::size_t i) {
  std::size_t w = (i - 1) / kWordBytes;
  std::uint64_t bits =
      m[w] & (~std::uint64_t{0} >> (63 - (i - 1) % kWordBytes));
  while (bits == 0) bits = m[--w];
  return w * kWordBytes + 63 - static_cast<std::size_t>(std::countl_zero(bits));
}

}  // namespace parsers::adexp

#endif  // INTERNAL_PARSERS_ADEXP_BITMAPS_H_
