#include "internal/core/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error FormatError() {
  return Error(Code::kInvalidArgument, "invalid UUID format");
}

}  // namespace

UuidBytes NewUuidV4Bytes() {
  UuidBytes b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's random source no identifier can be trusted to
      // be unique; there is nothing sensible left to do.
      std::perror("getrandom");
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string NewUuidV4() { return FormatUuid(NewUuidV4Bytes()); }

std::string FormatUuid(const UuidBytes& bytes) {
  std::string out(36, '-');
  std::size_t pos = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;
    out[pos++] = kHex[bytes[i] >> 4];
    out[pos++] = kHex[bytes[i] & 0xF];
  }
  return out;
}

Result<UuidBytes> ParseUuid(std::string_view text) {
  switch (text.size()) {
    case 32:
    case 36:
      break;
    case 38:
      if (text.front() != '{' || text.back() != '}') return FormatError();
      text = text.substr(1, 36);
      break;
    case 45:
      if (!EqualsIgnoreCase(text.substr(0, 9), "urn:uuid:")) {
        std::string quoted = "\"";
        for (char c : text.substr(0, 9)) {
          if (c == '"' || c == '\\') quoted += '\\';
          if (static_cast<unsigned char>(c) < 0x20 ||
              static_cast<unsigned char>(c) >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x",
                          static_cast<unsigned char>(c));
            quoted += buf;
            continue;
          }
          quoted += c;
        }
        quoted += '"';
        return Error(Code::kInvalidArgument, "invalid urn prefix: " + quoted);
      }
      text = text.substr(9);
      break;
    default:
      return Errorf(Code::kInvalidArgument, "invalid UUID length: {}",
                    text.size());
  }

  UuidBytes out{};
  std::size_t pos = 0;
  const bool hyphens = text.size() == 36;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return FormatError();
      ++pos;
    }
    const int hi = HexValue(text[pos]);
    const int lo = HexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return FormatError();
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

}  // namespace core
