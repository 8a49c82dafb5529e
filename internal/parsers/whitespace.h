#ifndef INTERNAL_PARSERS_WHITESPACE_H_
#define INTERNAL_PARSERS_WHITESPACE_H_

#include <cstddef>
#include <span>
#include <string_view>

namespace parsers {

// White space here is the Unicode set: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000,
// each in its UTF-8 form. A byte that is not valid UTF-8 is never white
// space.

// Length in bytes of the white-space character that starts at text[pos], or
// 0 when none starts there.
std::size_t SpaceLengthAt(std::string_view text, std::size_t pos);

// `text` without white space at either end; a view into `text`.
std::string_view TrimSpace(std::string_view text);

// The leading fields of `text`, where fields are the runs between runs of
// white space and white space at either end is ignored. Stores up to
// out.size() fields, as views into `text`, and returns how many it stored;
// the rest of the line is not looked at.
std::size_t SplitFields(std::string_view text, std::span<std::string_view> out);

}  // namespace parsers

#endif  // INTERNAL_PARSERS_WHITESPACE_H_
