#include "internal/core/json_writer.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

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

#include "internal/core/utf8.h"

namespace core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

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

void AppendUnicodeEscape(std::string& out, unsigned code) {
  const char buf[6] = {'\\',
                       'u',
                       kHex[(code >> 12) & 0xF],
                       kHex[(code >> 8) & 0xF],
                       kHex[(code >> 4) & 0xF],
                       kHex[code & 0xF]};
  out.append(buf, 6);
}

// The offset of the first byte at or after `i` that needs attention, or
// `size`.
template <bool kHtml>
std::size_t FindSpecial(const unsigned char* bytes, std::size_t i,
                        std::size_t size) {
  constexpr const EscapeTable& kEscape = kHtml ? kRecordEscape : kPlainEscape;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a signed compare below 0x20 catches the
  // control characters and every byte from 0x80 on at once. The last,
  // partial block is read as the sixteen bytes that end the text, the ones
  // already looked at masked out.
  const auto special_mask = [bytes](std::size_t at) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    __m128i hit = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                               _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    if constexpr (kHtml) {
      // Pairs one bit apart take one compare each: '"' (0x22) and '&'
      // (0x26) with bit 2 set, '<' (0x3c) and '>' (0x3e) with bit 1 set.
      hit =
          _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)),
                                           _mm_set1_epi8('&')));
      hit =
          _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)),
                                           _mm_set1_epi8('>')));
    } else {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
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

// The bytes an ASCII byte that needs attention is written as: two for the
// short escapes, three for U+FFFD, six for \u00XX.
std::size_t EscapedWidth(unsigned char c, bool nul_as_replacement) {
  switch (c) {
    case '"':
    case '\\':
    case '\n':
    case '\r':
    case '\t':
      return 2;
    case 0:
      return nul_as_replacement ? 3 : 6;
    default:
      return 6;
  }
}

// Writes the escape of the ASCII byte `c` at `p`; returns its end.
char* PutEscape(char* p, unsigned char c, bool nul_as_replacement) {
  char second = 0;
  switch (c) {
    case '"':
      second = '"';
      break;
    case '\\':
      second = '\\';
      break;
    case '\n':
      second = 'n';
      break;
    case '\r':
      second = 'r';
      break;
    case '\t':
      second = 't';
      break;
    case 0:
      if (nul_as_replacement) {
        std::memcpy(p, "\xEF\xBF\xBD", 3);
        return p + 3;
      }
      break;
    default:
      break;
  }
  if (second != 0) {
    p[0] = '\\';
    p[1] = second;
    return p + 2;
  }
  const char code[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  std::memcpy(p, code, 6);
  return p + 6;
}

// Text whose bytes that need attention are a few ASCII ones (the line feeds
// of a telegram's text): they are found first, and the quoted text then
// written in one piece of its exact length. `first` is the first such byte.
// False, with nothing written, for text with a byte from 0x80 on or with
// more of them than are looked for at once; the general loop takes it.
template <bool kHtml>
bool AppendAsciiEscaped(std::string& out, std::string_view value,
                        std::size_t first, bool nul_as_replacement) {
  constexpr std::size_t kMaxFound = 64;
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  const std::size_t size = value.size();
  std::array<std::size_t, kMaxFound> found;
  std::size_t count = 0;
  std::size_t width = size + 2;
  for (std::size_t i = first; i < size;
       i = FindSpecial<kHtml>(bytes, i + 1, size)) {
    if (bytes[i] >= 0x80 || count == kMaxFound) return false;
    found[count++] = i;
    width += EscapedWidth(bytes[i], nul_as_replacement) - 1;
  }
  const std::size_t at = out.size();
  out.resize(at + width);
  char* p = out.data() + at;
  *p++ = '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = found[k];
    std::memcpy(p, value.data() + run, i - run);
    p = PutEscape(p + (i - run), bytes[i], nul_as_replacement);
    run = i + 1;
  }
  std::memcpy(p, value.data() + run, size - run);
  p[size - run] = '"';
  return true;
}

// The escaping of both forms; `kHtml` selects the record's extra escapes.
// Returns true when a byte was replaced by U+FFFD.
template <bool kHtml>
bool AppendEscaped(std::string& out, std::string_view value,
                   bool nul_as_replacement) {
  bool replaced = false;
  const char* data = value.data();
  const std::size_t size = value.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = FindSpecial<kHtml>(bytes, 0, size);
  if (i == size) {
    // Most strings need no escaping: one append for the whole of it.
    out += '"';
    out.append(data, size);
    out += '"';
    return false;
  }
  if (AppendAsciiEscaped<kHtml>(out, value, i, nul_as_replacement)) {
    return nul_as_replacement && std::memchr(data, 0, size) != nullptr;
  }
  out.reserve(out.size() + size + 16);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  while (i < size) {
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      const std::size_t n = ValidUtf8SequenceLength(value, i);
      // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
      const bool separator =
          kHtml && n == 3 && c == 0xE2 &&
          static_cast<unsigned char>(data[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(data[i + 2]) & 0xFE) == 0xA8;
      if (n != 0 && !separator) {
        i = FindSpecial<kHtml>(bytes, i + n, size);
        continue;
      }
      out.append(data + run, i - run);
      if (separator) {
        AppendUnicodeEscape(out, static_cast<unsigned char>(data[i + 2]) == 0xA8
                                     ? 0x2028
                                     : 0x2029);
        i += 3;
      } else {
        out.append("\xEF\xBF\xBD");
        replaced = true;
        i += 1;
      }
      run = i;
      i = FindSpecial<kHtml>(bytes, i, size);
      continue;
    }
    out.append(data + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case 0:
        if (nul_as_replacement) {
          out.append("\xEF\xBF\xBD");
          replaced = true;
        } else {
          AppendUnicodeEscape(out, 0);
        }
        break;
      default:  // other control characters and < > &
        AppendUnicodeEscape(out, c);
        break;
    }
    ++i;
    run = i;
    i = FindSpecial<kHtml>(bytes, i, size);
  }
  out.append(data + run, size - run);
  out += '"';
  return replaced;
}

}  // namespace

bool JsonWriter::AppendString(std::string& out, std::string_view value,
                              bool nul_as_replacement) {
  return AppendEscaped<true>(out, value, nul_as_replacement);
}

void JsonWriter::AppendPlainString(std::string& out, std::string_view value) {
  AppendEscaped<false>(out, value, false);
}

void JsonWriter::AppendDouble(std::string& out, double value) {
  // The fixed format without a precision is the shortest text that reads
  // back exactly; the longest (the smallest denormal) needs about 330
  // bytes.
  char buf[800];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, end);
}

void JsonWriter::Text(std::string_view value) {
  if (plain_) {
    AppendPlainString(out_, value);
  } else {
    replaced_bytes_ |= AppendString(out_, value, nul_as_replacement_);
  }
}

void JsonWriter::Separate() {
  if (need_comma_) out_ += ',';
}

void JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  need_comma_ = false;
}

void JsonWriter::EndObject() {
  out_ += '}';
  need_comma_ = true;
}

void JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  need_comma_ = false;
}

void JsonWriter::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

namespace {

// Makes room for `n` more bytes at the end of `out` and returns where they
// start.
char* Grow(std::string& out, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  return out.data() + at;
}

char* PutQuoted(char* p, std::string_view value) {
  *p++ = '"';
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  p += value.size();
  *p++ = '"';
  return p;
}

}  // namespace

bool JsonWriter::Verbatim(std::string_view value) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  return (plain_ ? FindSpecial<false>(bytes, 0, value.size())
                 : FindSpecial<true>(bytes, 0, value.size())) == value.size();
}

// Key, String and Member write text that needs no escaping (nearly all of
// it) in one piece, the comma and the quotes with it.
void JsonWriter::Key(std::string_view key) {
  if (Verbatim(key)) {
    char* p = Grow(out_, (need_comma_ ? 1 : 0) + key.size() + 3);
    if (need_comma_) *p++ = ',';
    p = PutQuoted(p, key);
    *p = ':';
  } else {
    Separate();
    Text(key);
    out_ += ':';
  }
  need_comma_ = false;
}

void JsonWriter::String(std::string_view value) {
  if (Verbatim(value)) {
    char* p = Grow(out_, (need_comma_ ? 1 : 0) + value.size() + 2);
    if (need_comma_) *p++ = ',';
    PutQuoted(p, value);
  } else {
    Separate();
    Text(value);
  }
  need_comma_ = true;
}

void JsonWriter::Member(std::string_view key, std::string_view value) {
  if (!Verbatim(key) || !Verbatim(value)) {
    Key(key);
    String(value);
    return;
  }
  char* p = Grow(out_, (need_comma_ ? 1 : 0) + key.size() + value.size() + 5);
  if (need_comma_) *p++ = ',';
  p = PutQuoted(p, key);
  *p++ = ':';
  PutQuoted(p, value);
  need_comma_ = true;
}

void JsonWriter::Key(const JsonKey& key) {
  out_.append(key.Text(need_comma_));
  need_comma_ = false;
}

void JsonWriter::Member(const JsonKey& key, std::string_view value) {
  const std::string_view head = key.TextWithQuote(need_comma_);
  need_comma_ = true;
  if (!Verbatim(value)) {
    out_.append(head.substr(0, head.size() - 1));
    Text(value);
    return;
  }
  char* p = Grow(out_, head.size() + value.size() + 1);
  std::memcpy(p, head.data(), head.size());
  p += head.size();
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  p[value.size()] = '"';
}

void JsonWriter::Bool(bool value) {
  Separate();
  out_.append(value ? "true" : "false");
  need_comma_ = true;
}

void JsonWriter::Int(int64_t value) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  need_comma_ = true;
}

void JsonWriter::Double(double value) {
  Separate();
  AppendDouble(out_, value);
  need_comma_ = true;
}

namespace {

// The RFC 3339 text of an instant's whole second, split around where the
// fraction goes. A record carries times a few microseconds apart and the
// zero instant, and the calendar arithmetic is most of the cost; two such
// texts are kept from one call to the next.
struct SecondText {
  int64_t unix_seconds = 0;
  int32_t offset_seconds = 0;
  bool valid = false;
  std::string text;        // Instant(unix_seconds, 0, offset).AppendRfc3339
  std::size_t offset = 0;  // where the UTC offset ("Z", "+hh:mm") starts
};

const SecondText& SecondTextOf(const Instant& value) {
  thread_local std::array<SecondText, 2> cache;
  thread_local std::size_t next = 0;
  for (const SecondText& c : cache) {
    if (c.valid && c.unix_seconds == value.UnixSeconds() &&
        c.offset_seconds == value.OffsetSeconds()) {
      return c;
    }
  }
  SecondText& c = cache[next];
  next = (next + 1) % cache.size();
  c.unix_seconds = value.UnixSeconds();
  c.offset_seconds = value.OffsetSeconds();
  c.text.clear();
  Instant(c.unix_seconds, 0, c.offset_seconds).AppendRfc3339(c.text);
  c.offset = c.text.size() - (c.offset_seconds == 0 ? 1 : 6);
  c.valid = true;
  return c;
}

}  // namespace

void JsonWriter::Time(const Instant& value) {
  Separate();
  const SecondText& cache = SecondTextOf(value);
  const std::string_view whole = cache.text;
  out_ += '"';
  out_.append(whole.substr(0, cache.offset));
  if (int32_t n = value.Nanos(); n != 0) {
    // Up to nine digits, trailing zeros dropped, as AppendRfc3339 writes.
    char frac[10];
    frac[0] = '.';
    for (int i = 9; i >= 1; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    std::size_t len = 10;
    while (frac[len - 1] == '0') --len;
    out_.append(frac, len);
  }
  out_.append(whole.substr(cache.offset));
  out_ += '"';
  need_comma_ = true;
}

}  // namespace core
