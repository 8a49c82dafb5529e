/*
 * Finds valid UTF-8 sequences and copies text with the invalid bytes replaced. The check and the
 * copy both walk the text from sequence to sequence: they step over ASCII themselves and ask
 * ValidUtf8SequenceLength about the other bytes. A result of 0 ends the check at once, while the
 * copy replaces one byte and goes on.
 */
#include "internal/core/utf8.h"

namespace core {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

inline bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

std::size_t ValidUtf8SequenceLength(std::string_view text, std::size_t pos) {
  // Needs pos < text.size(): text[pos] is read unchecked, and `left` would wrap around.
  const std::size_t left = text.size() - pos;
  const auto c0 = static_cast<unsigned char>(text[pos]);
  if (c0 < 0x80) return 1;
  if (c0 < 0xC2) return 0;  // continuation byte or overlong 2-byte lead
  if (c0 < 0xE0) {
    return left >= 2 &&
                   IsContinuation(static_cast<unsigned char>(text[pos + 1]))
               ? 2
               : 0;
  }
  if (c0 < 0xF0) {
    if (left < 3) return 0;
    const auto c1 = static_cast<unsigned char>(text[pos + 1]);
    const auto c2 = static_cast<unsigned char>(text[pos + 2]);
    if (!IsContinuation(c1) || !IsContinuation(c2)) return 0;
    // E0 9F BF would give U+07FF, which fits in two bytes.
    if (c0 == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c0 == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c0 < 0xF5) {
    if (left < 4) return 0;
    const auto c1 = static_cast<unsigned char>(text[pos + 1]);
    const auto c2 = static_cast<unsigned char>(text[pos + 2]);
    const auto c3 = static_cast<unsigned char>(text[pos + 3]);
    if (!IsContinuation(c1) || !IsContinuation(c2) || !IsContinuation(c3)) {
      return 0;
    }
    if (c0 == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c0 == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = ValidUtf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool AppendSanitizedUtf8(std::string& out, std::string_view text,
                         bool replace_nul) {
  bool replaced = false;
  // The bytes from clean_start up to i are accepted but not yet copied; they are appended in one
  // piece at the next replacement or at the end.
  std::size_t clean_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = ValidUtf8SequenceLength(text, i);
      if (n != 0) {
        i += n;
        continue;
      }
    } else if (c != 0 || !replace_nul) {
      ++i;
      continue;
    }
    out.append(text.data() + clean_start, i - clean_start);
    out.append(kReplacement);
    replaced = true;
    // Skipping a single byte means that a truncated E2 80 yields two replacements.
    ++i;
    clean_start = i;
  }
  out.append(text.data() + clean_start, text.size() - clean_start);
  return replaced;
}

}  // namespace core
