#ifndef INTERNAL_INFRA_NATS_NKEY_H_
#define INTERNAL_INFRA_NATS_NKEY_H_

// Nkeys: ed25519 keys written as text. A public key is the base32 text
// (RFC 4648 alphabet, no padding) of one type byte, the 32 key bytes and a
// CRC-16 of those 33 bytes; it starts with its type letter ('U' user, 'A'
// account, 'O' operator). A seed is the same for two prefix bytes (the seed
// mark and the type) and the 32-byte ed25519 private seed; it starts with
// 'S' and then the type letter ("SU...", "SA...", "SO...").
//
// No error message of these functions holds any part of a seed. All are
// pure functions, safe from any thread.

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace nats {

// The public key of `seed`, of the seed's own type ("SU..." gives "U...").
// Blanks and line ends around the seed are ignored, so the content of a
// seed file can be passed as read. Fails with kInvalidArgument: "not an
// nkey seed" (not base32, wrong length or an unknown prefix) or "nkey seed
// checksum does not match".
core::Result<std::string> PublicKeyFromSeed(std::string_view seed);

// The raw 64-byte ed25519 signature of `data` by the key of `seed`. Fails
// as PublicKeyFromSeed does.
core::Result<std::string> SignWithSeed(std::string_view seed,
                                       std::string_view data);

// A new random seed of `type` ('U', 'A' or 'O'). Fails with
// kInvalidArgument for another type and kUnknown when no random bytes can
// be had.
core::Result<std::string> NewSeed(char type);

// The 32 raw ed25519 bytes of the public key `public_key` ("U...", "A..."
// or "O..."), for checking a signature. Fails with kInvalidArgument: "not
// an nkey public key" or "nkey public key checksum does not match".
core::Result<std::string> RawPublicKey(std::string_view public_key);

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_NKEY_H_
