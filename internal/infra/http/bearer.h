#ifndef INTERNAL_INFRA_HTTP_BEARER_H_
#define INTERNAL_INFRA_HTTP_BEARER_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace httpd {

// Reads the endpoint's token: the content of the file at `path` without its
// trailing line ends. Errors (kInvalidArgument, never quoting the content):
// "http.token_file: cannot read <path>: <reason>" when the file cannot be
// read; "http.token_file <path> is empty" when nothing else is left.
core::Result<std::string> ReadTokenFile(const std::string& path);

// The value of the first header `name` (matched without regard to case) in
// a request head, without the white space around it; nullopt when the head
// has no such header. `head` runs up to, not including, the blank line.
std::optional<std::string_view> HeaderValue(std::string_view head,
                                            std::string_view name);

// Checks the "Authorization: Bearer <token>" header of request heads
// against one token. Only the token's SHA-256 digest is kept, and the
// token a client brings is hashed and the digests compared in constant
// time, so neither how long the client's token is nor how much of it is
// right shows in the time of an answer. Safe to share between threads.
class BearerCheck {
 public:
  // `token` must not be empty.
  explicit BearerCheck(std::string_view token);

  // Whether `head` (as for HeaderValue) carries the token.
  bool Allows(std::string_view head) const;

 private:
  std::array<unsigned char, 32> digest_;
};

}  // namespace httpd

#endif  // INTERNAL_INFRA_HTTP_BEARER_H_
