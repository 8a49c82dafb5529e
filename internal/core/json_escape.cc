#include "internal/core/json_escape.h"

#include <array>
#include <cstring>

#include "internal/core/utf8.h"

namespace core::json_escape {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  const char buf[6] = {'\\',
                       'u',
                       kHex[(code >> 12) & 0xF],
                       kHex[(code >> 8) & 0xF],
                       kHex[(code >> 4) & 0xF],
                       kHex[code & 0xF]};
  out.append(buf, 6);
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
  const auto take = [&](std::size_t i) {
    if (bytes[i] >= 0x80 || count == kMaxFound) return false;
    found[count++] = i;
    width += EscapedWidth(bytes[i], nul_as_replacement) - 1;
    return true;
  };
  if (!take(first)) return false;
  std::size_t i = first + 1;
#if defined(__SSE2__)
  // Every byte that needs attention in a block of sixteen is taken from one
  // look at the block: text such as a telegram's has one every few dozen
  // bytes.
  if (size >= 16) {
    const auto take_mask = [&](std::size_t at, unsigned mask) {
      for (; mask != 0; mask &= mask - 1) {
        if (!take(at + static_cast<std::size_t>(__builtin_ctz(mask)))) {
          return false;
        }
      }
      return true;
    };
    for (; i + 16 <= size; i += 16) {
      if (!take_mask(i, SpecialMask<kHtml>(bytes + i))) return false;
    }
    if (i < size) {
      // The last, partial block as the sixteen bytes that end the text.
      const std::size_t at = size - 16;
      if (!take_mask(at, SpecialMask<kHtml>(bytes + at) >> (i - at)
                                                               << (i - at))) {
        return false;
      }
    }
    i = size;
  }
#endif
  for (i = FindSpecial<kHtml>(bytes, i, size); i < size;
       i = FindSpecial<kHtml>(bytes, i + 1, size)) {
    if (!take(i)) return false;
  }
  const std::size_t at = out.size();
  out.resize(at + width);
  char* p = out.data() + at;
  *p++ = '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = found[k];
    std::memcpy(p, value.data() + run, i - run);
    p += i - run;
    if (bytes[i] == '\n') {
      // The line feeds of a telegram's lines, nearly every escape written.
      p[0] = '\\';
      p[1] = 'n';
      p += 2;
    } else {
      p = PutEscape(p, bytes[i], nul_as_replacement);
    }
    run = i + 1;
  }
  std::memcpy(p, value.data() + run, size - run);
  p[size - run] = '"';
  return true;
}

}  // namespace

// The escaping of both forms; `kHtml` selects the record's extra escapes.
// Returns true when a byte was replaced by U+FFFD.
template <bool kHtml>
bool AppendEscaped(std::string& out, std::string_view value,
                   bool nul_as_replacement) {
  return AppendEscapedFrom<kHtml>(
      out, value,
      FindSpecial<kHtml>(reinterpret_cast<const unsigned char*>(value.data()),
                         0, value.size()),
      nul_as_replacement);
}

template <bool kHtml>
bool AppendEscapedFrom(std::string& out, std::string_view value,
                       std::size_t first, bool nul_as_replacement) {
  bool replaced = false;
  const char* data = value.data();
  const std::size_t size = value.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = first;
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

template bool AppendEscaped<true>(std::string&, std::string_view, bool);
template bool AppendEscaped<false>(std::string&, std::string_view, bool);
template bool AppendEscapedFrom<true>(std::string&, std::string_view,
                                      std::size_t, bool);
template bool AppendEscapedFrom<false>(std::string&, std::string_view,
                                       std::size_t, bool);

}  // namespace core::json_escape
