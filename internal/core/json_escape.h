#ifndef INTERNAL_CORE_JSON_ESCAPE_H_
#define INTERNAL_CORE_JSON_ESCAPE_H_

// The escaping of JSON strings behind JsonWriter: finding the bytes that
// need attention, sixteen at a time where the machine allows, and writing
// a quoted, escaped string. Internal to internal/core.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The address sanitizer reports a read past the end of an object even where
// it cannot fault; its builds keep to the bytes of the text.
#if defined(__SANITIZE_ADDRESS__)
#define TELEGRAM_NO_PAGE_READS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define TELEGRAM_NO_PAGE_READS 1
#endif
#endif

namespace core::json_escape {

// Bytes that need attention inside a JSON string: quotes, backslash,
// control characters and every non-ASCII byte (checked for validity and,
// with `html`, for U+2028/U+2029); with `html` also '<' '>' '&'.
constexpr bool NeedsEscapeTable(unsigned char c, bool html) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80 ||
         (html && (c == '<' || c == '>' || c == '&'));
}

struct EscapeTable {
  bool special[256];
  constexpr explicit EscapeTable(bool html) : special() {
    for (int c = 0; c < 256; ++c) {
      special[c] = NeedsEscapeTable(static_cast<unsigned char>(c), html);
    }
  }
};
constexpr EscapeTable kRecordEscape(true);
constexpr EscapeTable kPlainEscape(false);

#if defined(__SSE2__)
// One bit for each of the sixteen bytes at `p` that needs attention: a
// signed compare below 0x20 catches the control characters and every byte
// from 0x80 on at once.
template <bool kHtml>
inline unsigned SpecialMask(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hit = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                             _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if constexpr (kHtml) {
    // Pairs one bit apart take one compare each: '"' (0x22) and '&'
    // (0x26) with bit 2 set, '<' (0x3c) and '>' (0x3e) with bit 1 set.
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)),
                                           _mm_set1_epi8('&')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)),
                                           _mm_set1_epi8('>')));
  } else {
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The offset of the first byte at or after `i` that needs attention, or
// `size`.
template <bool kHtml>
std::size_t FindSpecial(const unsigned char* bytes, std::size_t i,
                        std::size_t size) {
  constexpr const EscapeTable& kEscape = kHtml ? kRecordEscape : kPlainEscape;
#if defined(__SSE2__)
  // Sixteen bytes at a time. The last, partial block is read as the
  // sixteen bytes that end the text, the ones already looked at masked
  // out.
  const auto special_mask = [bytes](std::size_t at) {
    return SpecialMask<kHtml>(bytes + at);
  };
#if !defined(TELEGRAM_NO_PAGE_READS)
  // Keys and most values are shorter than sixteen bytes. Such a text is
  // read as the sixteen bytes from where it starts when they lie in one
  // page (a read within a page cannot fault), the bytes past its end
  // masked out.
  if (const std::size_t left = size - i;
      left < 16 &&
      (reinterpret_cast<std::uintptr_t>(bytes + i) & 4095) <= 4096 - 16) {
    const unsigned mask = special_mask(i) & ((1u << left) - 1);
    return mask != 0 ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : size;
  }
#endif
  if (size >= 16) {
    for (; i + 16 <= size; i += 16) {
      if (const unsigned mask = special_mask(i); mask != 0) {
        return i + static_cast<std::size_t>(__builtin_ctz(mask));
      }
    }
    if (i == size) return size;
    const std::size_t at = size - 16;
    const unsigned mask = special_mask(at) >> (i - at);
    return mask != 0 ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : size;
  }
#endif
  // Four at a time; most text needs no escaping.
  while (i + 4 <= size &&
         !(kEscape.special[bytes[i]] | kEscape.special[bytes[i + 1]] |
           kEscape.special[bytes[i + 2]] | kEscape.special[bytes[i + 3]])) {
    i += 4;
  }
  while (i < size && !kEscape.special[bytes[i]]) ++i;
  return i;
}

// Appends `value` quoted and escaped; `kHtml` selects the record's extra
// escapes ('<' '>' '&', U+2028/U+2029), and `nul_as_replacement` writes a
// NUL byte as U+FFFD in place of \u0000. Returns true when a byte was
// replaced by U+FFFD. Instantiated for both values of `kHtml`.
template <bool kHtml>
bool AppendEscaped(std::string& out, std::string_view value,
                   bool nul_as_replacement);

// AppendEscaped, for a caller that found already that the first byte
// needing attention is at `first` (FindSpecial; `first` may be the size).
template <bool kHtml>
bool AppendEscapedFrom(std::string& out, std::string_view value,
                       std::size_t first, bool nul_as_replacement);

extern template bool AppendEscaped<true>(std::string&, std::string_view, bool);
extern template bool AppendEscaped<false>(std::string&, std::string_view, bool);
extern template bool AppendEscapedFrom<true>(std::string&, std::string_view,
                                             std::size_t, bool);
extern template bool AppendEscapedFrom<false>(std::string&, std::string_view,
                                              std::size_t, bool);

}  // namespace core::json_escape

#endif  // INTERNAL_CORE_JSON_ESCAPE_H_
