#include "internal/core/field_table.h"

#include <cstdint>

namespace core {
namespace {

// Reads one code point at text[i] (a lone byte when it is no UTF-8 letter
// that folds) and folds it for comparison.
uint32_t FoldNext(std::string_view text, std::size_t& i, CaseFold fold) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0 >= 'A' && b0 <= 'Z' ? b0 - 'A' + 'a' : b0;
  }
  if (fold == CaseFold::kUnicode) {
    if (i + 1 < text.size() && b0 == 0xC5 &&
        static_cast<unsigned char>(text[i + 1]) == 0xBF) {
      i += 2;
      return 's';
    }
    if (i + 2 < text.size() && b0 == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x84 &&
        static_cast<unsigned char>(text[i + 2]) == 0xAA) {
      i += 3;
      return 'k';
    }
  }
  ++i;
  return 0x100 + b0;  // never equal to an ASCII character
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b, CaseFold fold) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (FoldNext(a, i, fold) != FoldNext(b, j, fold)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string MemberPath(std::string_view parent, std::string_view name) {
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  if (!parent.empty()) {
    out += parent;
    out += '.';
  }
  out += name;
  return out;
}

}  // namespace core
