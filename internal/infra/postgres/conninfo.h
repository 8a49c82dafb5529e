#ifndef INTERNAL_INFRA_POSTGRES_CONNINFO_H_
#define INTERNAL_INFRA_POSTGRES_CONNINFO_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/secret_mask.h"

namespace postgres {

// Hides the password of one connection string in texts that leave this
// module: where the password stands as in the connection string (an echo of
// the string, or a host name that holds a piece of a malformed password) it
// becomes "xxxxx"; the same letters elsewhere in a message stay. Immutable
// after construction; safe to share between threads.
class Redactor {
 public:
  Redactor() = default;
  // One mask per form in which libpq may show the string: as written and,
  // for a URL, percent-decoded.
  explicit Redactor(std::vector<core::SecretMask> masks)
      : masks_(std::move(masks)) {}

  std::string Redact(std::string_view text, bool quoted_tokens = false) const;

 private:
  std::vector<core::SecretMask> masks_;
};

// The connection settings of one database, ready for libpq.
struct ConnInfo {
  // The connection string without any pool_* parameter.
  std::string conninfo;
  // Bounds one connection attempt; zero when the string sets none.
  std::chrono::seconds connect_timeout{0};
  Redactor redactor;
};

// Removes the pool_* parameters (pool_max_conns, pool_min_conns, ...) from a
// connection string in URL form (postgres:// or postgresql://) or in
// keyword=value form, keeping everything else byte for byte. A string
// whose keyword=value list cannot be split is returned unchanged, so that
// libpq reports the fault.
std::string StripPoolParams(std::string_view conn);

// Strips the pool_* parameters from `conn` and parses the rest with libpq.
// Errors (kInvalidArgument): libpq's parse message, with the password of
// `conn` masked where libpq echoes it, even where the string is malformed
// (a misspelt scheme, an unclosed host) and libpq cannot tell a password.
core::Result<ConnInfo> ParseConnString(std::string_view conn);

}  // namespace postgres

#endif  // INTERNAL_INFRA_POSTGRES_CONNINFO_H_
