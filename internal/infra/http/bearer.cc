/*
 * Loads the endpoint's token from a file and checks request heads against it. For a request, the
 * Authorization header is looked up, its scheme is verified, and the remaining text is hashed and
 * compared with the digest stored at construction.
 */
#include "internal/infra/http/bearer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace httpd {
namespace {

constexpr std::string_view kWhiteSpace = " \t";

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Hashing brings texts of any length to 32 bytes, so the comparison in Allows has equal sizes on
// both sides.
std::array<unsigned char, 32> Digest(std::string_view text) {
  std::array<unsigned char, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         out.data());
  return out;
}

}  // namespace

core::Result<std::string> ReadTokenFile(const std::string& path) {
  auto unreadable = [&](int err) {
    return core::Errorf(core::Code::kInvalidArgument,
                        "http.token_file: cannot read {}: {}", path,
                        std::strerror(err));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable(errno);
  std::string token;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      token.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A read interrupted by a signal has not failed and is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the reason is saved first.
      const int err = errno;
      ::close(fd);
      return unreadable(err);
    }
    break;
  }
  ::close(fd);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) {
    token.pop_back();
  }
  if (token.empty()) {
    return core::Errorf(core::Code::kInvalidArgument,
                        "http.token_file {} is empty", path);
  }
  return token;
}

std::optional<std::string_view> HeaderValue(std::string_view head,
                                            std::string_view name) {
  // The request line comes first and is never a header.
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    // For the last header no line end follows and end is npos; substr then cuts at the end of the
    // head, and the loop stops after this line.
    const size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        EqualsIgnoringCase(line.substr(0, colon), name)) {
      // The result is a view into head and is valid only as long as that text.
      return Trim(line.substr(colon + 1));
    }
    at = end;
  }
  return std::nullopt;
}

BearerCheck::BearerCheck(std::string_view token) : digest_(Digest(token)) {}

bool BearerCheck::Allows(std::string_view head) const {
  const std::optional<std::string_view> value =
      HeaderValue(head, "Authorization");
  if (!value) return false;
  constexpr std::string_view kScheme = "Bearer";
  // The length test comes first because the last condition reads the character after the scheme.
  // HeaderValue has already trimmed the value, so "Bearer " arrives as six characters and is
  // refused here.
  if (value->size() <= kScheme.size() ||
      !EqualsIgnoringCase(value->substr(0, kScheme.size()), kScheme) ||
      kWhiteSpace.find((*value)[kScheme.size()]) == std::string_view::npos) {
    return false;
  }
  const std::array<unsigned char, 32> got =
      Digest(Trim(value->substr(kScheme.size())));
  return CRYPTO_memcmp(got.data(), digest_.data(), got.size()) == 0;
}

}  // namespace httpd
