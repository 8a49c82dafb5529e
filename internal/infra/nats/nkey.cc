/*
 * Converts ed25519 keys to and from their checksummed base32 text, and signs with them through
 * OpenSSL. Writing goes through Encode, which appends the CRC and hands the bytes to Base32.
 * Reading goes through Trim and Decode, which checks length and checksum before a caller looks at
 * the bytes. PublicKeyFromSeed and SignWithSeed both start from ParseSeed, so they refuse the same
 * seeds with the same errors. The code keeps no state of its own between calls.
 */
#include "internal/infra/nats/nkey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nats {
namespace {

using core::Code;

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;
// The first five bits of a seed's first byte.
constexpr uint8_t kSeedMark = 18 << 3;

// Type bytes: the letter is the first base32 digit of the text.
constexpr uint8_t kUser = 20 << 3;
constexpr uint8_t kAccount = 0;
constexpr uint8_t kOperator = 14 << 3;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Returns an optional because the account type is the byte 0, so 0 cannot stand for "no such
// type". Lower-case letters are refused too.
std::optional<uint8_t> TypeOfLetter(char letter) {
  switch (letter) {
    case 'U':
      return kUser;
    case 'A':
      return kAccount;
    case 'O':
      return kOperator;
    default:
      return std::nullopt;
  }
}

bool KnownType(uint8_t type) {
  return type == kUser || type == kAccount || type == kOperator;
}

// Key material, wiped when it goes.
class Secret {
 public:
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // OPENSSL_cleanse and not memset, since a compiler may drop a plain write to memory that is
  // about to be freed. It covers the size() bytes the string has at that moment.
  ~Secret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  std::string& bytes() { return bytes_; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// XMODEM: polynomial 0x1021, initial value 0, no reflection.
uint16_t Crc16(std::string_view bytes) {
  uint16_t crc = 0;
  for (unsigned char b : bytes) {
    crc ^= static_cast<uint16_t>(b) << 8;
    for (int i = 0; i < 8; ++i) {
      // The cast drops the bit shifted out at the top. The single byte 0x01 starts as 0x0100,
      // reaches 0x8000 after seven shifts, and the eighth folds in the polynomial and leaves
      // 0x1021.
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::string Base32(std::string_view bytes) {
  std::string out;
  // Rounds up to whole digits: the 36 bytes behind a seed are 288 bits and take 58 digits, the 35
  // behind a public key are 280 bits and take exactly 56.
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Old bits may run off the top of the buffer: at most 4 unread bits carry over, so no more
    // than 12 matter here.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 0x1f];
    }
  }
  // Fills the last digit with zero bits on the right, which DecodeBase32 insists on. A seed has 3
  // bits left after 57 digits, so it gets 2 zero bits.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 0x1f];
  return out;
}

// False on a letter outside the alphabet or leftover bits that are not 0.
bool DecodeBase32(std::string_view text, std::string& out) {
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return false;
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  // Keeps only the bits that made no whole byte. The 290 bits of a 58-digit seed give 36 bytes and
  // leave 2, so the mask is 3.
  buffer &= (1u << bits) - 1;
  return buffer == 0;
}

// `payload` followed by its CRC-16, little-endian, in base32.
std::string Encode(std::string_view payload) {
  const uint16_t crc = Crc16(payload);
  std::string raw(payload);
  raw += static_cast<char>(crc & 0xff);
  raw += static_cast<char>(crc >> 8);
  std::string text = Base32(raw);
  // When NewSeed calls, this working copy holds the private seed.
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

// The payload of the nkey text `text` of `size` bytes with its checksum
// checked; `what` names the kind in the errors.
core::Status Decode(std::string_view text, size_t size, const char* what,
                    Secret& payload) {
  std::string& raw = payload.bytes();
  // The length check must come before raw is indexed below. It also refuses empty text, which
  // decodes successfully to no bytes.
  if (!DecodeBase32(text, raw) || raw.size() != size + 2) {
    return core::Errorf(Code::kInvalidArgument, "not an nkey {}", what);
  }
  const uint16_t want =
      static_cast<uint16_t>(static_cast<unsigned char>(raw[size]) |
                            (static_cast<unsigned char>(raw[size + 1]) << 8));
  // The CRC is cut off only after it was read into `want`, so that the sum below and the caller
  // see the payload alone.
  raw.resize(size);
  if (Crc16(raw) != want) {
    return core::Errorf(Code::kInvalidArgument,
                        "nkey {} checksum does not match", what);
  }
  return core::Ok();
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  const size_t first = s.find_first_not_of(kBlank);
  // Text of blanks only becomes empty and then fails Decode's length check. Past this line
  // find_last_not_of is sure to find a character.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The type byte and the ed25519 private key of `seed`.
struct SeedKey {
  uint8_t type = 0;
  Pkey key;
};

core::Result<SeedKey> ParseSeed(std::string_view seed) {
  Secret raw;
  if (auto st = Decode(Trim(seed), 2 + kKeySize, "seed", raw); !st) {
    return tl::unexpected(st.error());
  }
  const auto b0 = static_cast<uint8_t>(raw.bytes()[0]);
  const auto b1 = static_cast<uint8_t>(raw.bytes()[1]);
  // The type straddles the two prefix bytes: its top three bits are the low bits of b0, its other
  // five the high bits of b1. For "SU" b0 is 0x95 and b1 is 0x00, which gives 5 << 5 = 0xa0,
  // kUser.
  const auto type = static_cast<uint8_t>(((b0 & 0x07) << 5) | (b1 >> 3));
  // The low three bits of b1 carry nothing and must be 0, as NewSeed writes them.
  if ((b0 & 0xf8) != kSeedMark || (b1 & 0x07) != 0 || !KnownType(type)) {
    return core::Error(Code::kInvalidArgument, "not an nkey seed");
  }
  const auto* bytes =
      reinterpret_cast<const unsigned char*>(raw.bytes().data()) + 2;
  // OpenSSL keeps its own copy of the key bytes, so the key stays usable after `raw` is wiped on
  // return.
  Pkey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes, kKeySize));
  if (key == nullptr) {
    return core::Error(Code::kInvalidArgument, "not an nkey seed");
  }
  return SeedKey{type, std::move(key)};
}

}  // namespace

core::Result<std::string> PublicKeyFromSeed(std::string_view seed) {
  auto parsed = ParseSeed(seed);
  if (!parsed) return tl::unexpected(parsed.error());
  std::string payload(1 + kKeySize, '\0');
  payload[0] = static_cast<char>(parsed->type);
  // Goes in as the room in the buffer and comes back as the bytes written, hence the second check
  // against kKeySize.
  size_t len = kKeySize;
  if (EVP_PKEY_get_raw_public_key(parsed->key.get(),
                                  reinterpret_cast<unsigned char*>(&payload[1]),
                                  &len) != 1 ||
      len != kKeySize) {
    return core::Error(Code::kUnknown, "cannot derive the nkey public key");
  }
  return Encode(payload);
}

core::Result<std::string> SignWithSeed(std::string_view seed,
                                       std::string_view data) {
  auto parsed = ParseSeed(seed);
  if (!parsed) return tl::unexpected(parsed.error());
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  std::string sig(kSignatureSize, '\0');
  size_t len = sig.size();
  // Ed25519 signs the message itself: no digest, one shot.
  if (ctx == nullptr ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr,
                         parsed->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()),
                     &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1 ||
      len != kSignatureSize) {
    return core::Error(Code::kUnknown, "cannot sign with the nkey seed");
  }
  return sig;
}

core::Result<std::string> NewSeed(char type) {
  const std::optional<uint8_t> t = TypeOfLetter(type);
  if (!t) {
    return core::Errorf(Code::kInvalidArgument,
                        "no nkey type '{}' (want U, A or O)", type);
  }
  Secret payload;
  std::string& p = payload.bytes();
  p.assign(2 + kKeySize, '\0');
  // The inverse of the split in ParseSeed. Operator, 0x70, gives 0x93 and 0x80, whose first ten
  // bits read as the digits 'S' and 'O'.
  p[0] = static_cast<char>(kSeedMark | (*t >> 5));
  p[1] = static_cast<char>((*t << 3) & 0xff);
  // A failure must end the call here: the zero bytes set above would otherwise be encoded as a
  // well-formed seed.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&p[2]),
                 static_cast<int>(kKeySize)) != 1) {
    return core::Error(Code::kUnknown, "no random bytes for an nkey seed");
  }
  return Encode(p);
}

core::Result<std::string> RawPublicKey(std::string_view public_key) {
  Secret raw;
  if (auto st = Decode(Trim(public_key), 1 + kKeySize, "public key", raw);
      !st) {
    return tl::unexpected(st.error());
  }
  // A matching checksum says nothing about the type byte, so it is checked on its own.
  if (!KnownType(static_cast<uint8_t>(raw.bytes()[0]))) {
    return core::Error(Code::kInvalidArgument, "not an nkey public key");
  }
  return raw.bytes().substr(1);
}

}  // namespace nats
