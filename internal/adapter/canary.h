#ifndef INTERNAL_ADAPTER_CANARY_H_
#define INTERNAL_ADAPTER_CANARY_H_

#include <stop_token>

#include "internal/core/error.h"

namespace adapter {

// A cheap request that any telegram's work on a dependency would need as
// well: the same table, privilege or stream, with nothing left behind.
// When a telegram fails with an error that every telegram could get, the
// consumer asks the canary whether the dependency works for others: a
// failing canary means an outage (the telegram is held), a working one
// means the telegram itself is the cause. Called from the consumer's loop
// thread only; may block for one round trip.
class Canary {
 public:
  virtual ~Canary() = default;
  // Ok when the dependency would take a telegram now. Errors: the
  // dependency's own, marked as its failures are elsewhere.
  virtual core::Status Probe(std::stop_token stop) = 0;
};

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_CANARY_H_
