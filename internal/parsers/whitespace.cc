#include "internal/parsers/whitespace.h"

namespace parsers {

std::size_t SpaceLengthAt(std::string_view text, std::size_t pos) {
  const auto b = [&](std::size_t i) {
    return static_cast<unsigned char>(text[pos + i]);
  };
  const std::size_t left = text.size() - pos;
  const unsigned char c = b(0);
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0d)) ? 1 : 0;
  if (c == 0xc2 && left >= 2) {
    return (b(1) == 0x85 || b(1) == 0xa0) ? 2 : 0;
  }
  if (c == 0xe1 && left >= 3) {
    return (b(1) == 0x9a && b(2) == 0x80) ? 3 : 0;  // U+1680
  }
  if (c == 0xe2 && left >= 3) {
    if (b(1) == 0x80) {
      const unsigned char d = b(2);
      // U+2000..U+200A, U+2028, U+2029, U+202F
      return ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf)
                 ? 3
                 : 0;
    }
    return (b(1) == 0x81 && b(2) == 0x9f) ? 3 : 0;  // U+205F
  }
  if (c == 0xe3 && left >= 3) {
    return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;  // U+3000
  }
  return 0;
}

namespace {

// Length of the white-space character that ends just before text[end], or
// 0. Every white-space character is at most three bytes long.
std::size_t SpaceLengthBefore(std::string_view text, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (SpaceLengthAt(text, end - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  // An ASCII byte is white space alone or not at all, and no multi-byte
  // white-space character ends in one: those bytes need no table.
  const auto ascii = [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  };
  const auto ascii_space = [](char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    const char c = text[begin];
    const std::size_t n =
        ascii(c) ? (ascii_space(c) ? 1 : 0) : SpaceLengthAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const char c = text[end - 1];
    const std::size_t n =
        ascii(c) ? (ascii_space(c) ? 1 : 0) : SpaceLengthBefore(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::size_t SplitFields(std::string_view text,
                        std::span<std::string_view> out) {
  std::size_t count = 0;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size() && count < out.size()) {
    std::size_t n = SpaceLengthAt(text, i);
    if (n == 0) {
      if (start == std::string_view::npos) start = i;
      ++i;
      continue;
    }
    if (start != std::string_view::npos) {
      out[count++] = text.substr(start, i - start);
      start = std::string_view::npos;
    }
    i += n;
  }
  if (start != std::string_view::npos && count < out.size()) {
    out[count++] = text.substr(start);
  }
  return count;
}

}  // namespace parsers
