/*
 * Makes random version 4 UUIDs and converts UUIDs between bytes and text. A new UUID takes its
 * bytes from a buffer that belongs to the calling thread and is refilled a block at a time, then
 * has its version and variant bits set. Threads share only the fork generation, so they need no
 * lock. Parsing first reduces the accepted forms to 32 or 36 characters, which one loop then
 * reads.
 */
#include "internal/core/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Gives -1 for anything but a hexadecimal digit, so a misplaced hyphen ends as a format error in
// ParseUuid.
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

// Fills `buf` from the kernel's random source. Without it no identifier
// can be trusted to be unique; there is nothing sensible left to do.
void FillRandom(uint8_t* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // A signal can cut a request of more than 256 bytes short, so the loop asks again for the
    // remainder.
    const ssize_t n = getrandom(buf + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
}

// Random bytes are drawn from the kernel in blocks, so that one identifier
// costs no system call of its own. A forked child must not repeat its
// parent's bytes: fork bumps the generation, which empties every buffer.
std::atomic<uint64_t> g_fork_generation{0};

void OnFork() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomBuffer {
  static constexpr std::size_t kSize = 4096;
  uint8_t bytes[kSize];
  // Starts as used up, so that the first Take fills the block.
  std::size_t used = kSize;
  uint64_t generation = 0;

  // `n` must not exceed kSize. At 16 bytes a call, one block serves 256 identifiers; the next call
  // finds 4096 + 16 > 4096 and refills.
  void Take(uint8_t* out, std::size_t n) {
    const uint64_t gen = g_fork_generation.load(std::memory_order_relaxed);
    if (used + n > kSize || generation != gen) {
      FillRandom(bytes, kSize);
      used = 0;
      generation = gen;
    }
    std::memcpy(out, bytes + used, n);
    // Bytes handed out are not kept around in memory.
    std::memset(bytes + used, 0, n);
    used += n;
  }
};

}  // namespace

UuidBytes NewUuidV4Bytes() {
  // Handlers add up with each registration, so the static registers OnFork once per process,
  // before this function first fills a buffer.
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, OnFork);
    return true;
  }();
  (void)registered;
  thread_local RandomBuffer buffer;
  UuidBytes b{};
  buffer.Take(b.data(), b.size());
  // A byte AB becomes 4B here, and FF becomes BF below; the other 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string NewUuidV4() { return FormatUuid(NewUuidV4Bytes()); }

std::string FormatUuid(const UuidBytes& bytes) {
  std::string out(36, '-');
  std::size_t pos = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Skipping a position keeps the hyphen the string was filled with, at 8, 13, 18 and 23.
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
            // A line feed is quoted as \x0a, which keeps the message on one line.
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
  // Without its braces or prefix the text has 36 characters, so those forms need their hyphens
  // too.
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
