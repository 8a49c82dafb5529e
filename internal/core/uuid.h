#ifndef INTERNAL_CORE_UUID_H_
#define INTERNAL_CORE_UUID_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace core {

using UuidBytes = std::array<uint8_t, 16>;

// 16 bytes from the system's random source (getrandom), shaped as a version
// 4, variant 1 UUID. Aborts the process if the kernel's random source
// fails, which it does not do once the system has booted.
UuidBytes NewUuidV4Bytes();
// A fresh random UUID in canonical lower-case form (36 characters).
std::string NewUuidV4();

// The canonical lower-case text form of `bytes`.
std::string FormatUuid(const UuidBytes& bytes);

// Parses a UUID in one of the accepted text forms, hexadecimal digits in
// either case: canonical (36 characters), in braces (38), with a
// "urn:uuid:" prefix in any case (45), or 32 digits without hyphens.
// Errors (code kInvalidArgument): "invalid UUID length: %d" for any other
// length, "invalid urn prefix: %q" for a 45-character text without the
// prefix, "invalid UUID format" otherwise.
Result<UuidBytes> ParseUuid(std::string_view text);

}  // namespace core

#endif  // INTERNAL_CORE_UUID_H_
