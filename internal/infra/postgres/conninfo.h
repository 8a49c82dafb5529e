#ifndef INTERNAL_INFRA_POSTGRES_CONNINFO_H_
#define INTERNAL_INFRA_POSTGRES_CONNINFO_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace postgres {

// Hides secrets in texts that leave this module: every occurrence of each
// secret becomes "xxxxx". Immutable after construction; safe to share
// between threads.
class Redactor {
 public:
  Redactor() = default;
  explicit Redactor(std::vector<std::string> secrets);

  std::string Redact(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;  // longest first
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
// `conn` masked even where the string is malformed.
core::Result<ConnInfo> ParseConnString(std::string_view conn);

}  // namespace postgres

#endif  // INTERNAL_INFRA_POSTGRES_CONNINFO_H_
