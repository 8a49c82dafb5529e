#ifndef INTERNAL_CORE_UTF8_H_
#define INTERNAL_CORE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// Length of the valid UTF-8 sequence that starts at text[pos], or 0 when the
// byte there does not start one (stray continuation byte, overlong form,
// surrogate, code point above U+10FFFF, truncated sequence).
std::size_t ValidUtf8SequenceLength(std::string_view text, std::size_t pos);

// True when every byte of `text` belongs to a valid UTF-8 sequence.
bool IsValidUtf8(std::string_view text);

// Appends `text` with every byte outside valid UTF-8 replaced by U+FFFD; with
// `replace_nul` also every NUL byte. Copies in bulk when the text is clean.
// Returns true when a byte was replaced.
bool AppendSanitizedUtf8(std::string& out, std::string_view text,
                         bool replace_nul);

}  // namespace core

#endif  // INTERNAL_CORE_UTF8_H_
