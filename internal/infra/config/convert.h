#ifndef INTERNAL_INFRA_CONFIG_CONVERT_H_
#define INTERNAL_INFRA_CONFIG_CONVERT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/infra/config/config.h"

namespace config {

// Reads a duration text: an optional sign, then one or more decimal numbers
// (a fraction allowed), each followed by a unit "ns", "us" (or "µs"/"μs"),
// "ms", "s", "m" or "h", as in "300ms", "1.5s" or "-2m30s". "0" alone (with
// an optional sign) is zero. Anything else, including an empty text, a
// number without a unit or a value beyond the signed 64-bit range of
// nanoseconds, is an error with code kInvalidArgument whose message names
// the text.
core::Result<Duration> ParseDuration(std::string_view text);

// Reads an integer text of at most `bits` bits (8..64, two's complement): an
// optional sign, then decimal digits, or "0x"/"0X" and hexadecimal digits,
// "0o"/"0O" or a leading "0" and octal digits, "0b"/"0B" and binary digits.
// An empty text is 0. Errors (code kInvalidArgument): a malformed text, or
// a value out of range.
core::Result<int64_t> ParseInteger(std::string_view text, int bits);

// Reads a boolean text: "1", "t", "T", "true", "TRUE", "True" are true;
// "0", "f", "F", "false", "FALSE", "False" and the empty text are false.
// Errors (code kInvalidArgument): any other text.
core::Result<bool> ParseBool(std::string_view text);

// Appends the shortest decimal text that reads back as `value`, without an
// exponent ("1.5", "2", "0.0000001", "1000000000000000000000"); "NaN",
// "+Inf" and "-Inf" for the special values.
void AppendFloat(std::string& out, double value);
std::string FormatFloat(double value);

}  // namespace config

#endif  // INTERNAL_INFRA_CONFIG_CONVERT_H_
