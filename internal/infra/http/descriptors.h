#ifndef INTERNAL_INFRA_HTTP_DESCRIPTORS_H_
#define INTERNAL_INFRA_HTTP_DESCRIPTORS_H_

#include <cstddef>
#include <cstdint>

namespace httpd {

// Raises the process's soft limit on open descriptors to its hard limit,
// where the hard limit is higher and the kernel allows it; otherwise leaves
// the limit as it is. Returns the soft limit in force afterwards. Safe to
// call more than once and from any thread.
uint64_t RaiseOpenFileLimit();

// Whether one more descriptor may be taken for an HTTP connection: true
// when, after taking it, at least `reserve` of the `soft_limit`
// descriptors stay free for the rest of the process (database and NATS
// connections, their event descriptors, log files), so that a flood of
// HTTP clients can never take the last ones. `open` is the number of
// descriptors the process holds now.
constexpr bool RoomToAccept(uint64_t soft_limit, uint64_t open,
                            uint64_t reserve) {
  return open + 1 + reserve <= soft_limit;
}

// The number of descriptors the process holds now, or SIZE_MAX when it
// cannot be counted (counting itself needs a descriptor: at the very limit
// it fails, which callers must treat as "no room").
size_t OpenDescriptorCount();

// The soft limit on open descriptors now in force.
uint64_t OpenFileLimit();

}  // namespace httpd

#endif  // INTERNAL_INFRA_HTTP_DESCRIPTORS_H_
