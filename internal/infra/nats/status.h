#ifndef INTERNAL_INFRA_NATS_STATUS_H_
#define INTERNAL_INFRA_NATS_STATUS_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/core/error.h"
#include "internal/infra/nats/jetstream.h"

namespace nats {

// The longest a single JetStream request of the service waits with the
// default options: the context's request wait, which also bounds a
// publish's wait for the stream's acknowledgement.
inline constexpr std::chrono::milliseconds kLongestRequestWait =
    kDefaultRequestWait;

// Success while the connection is connected, else an error naming its
// state ("disconnected", "reconnecting", "closed", ...) and, when known, why
// it cannot be made ("reconnecting: Authorization Violation"). Does not
// block on the network.
core::Status ConnectionStatus(const JetStream& js);

struct ConsumerCounts {
  uint64_t pending = 0;     // messages not yet delivered
  int64_t ack_pending = 0;  // delivered, waiting for their ack
};

// The durable consumer's counts from its info, one request of at most the
// context's request wait.
core::Result<ConsumerCounts> GetConsumerCounts(JetStream& js,
                                               const std::string& stream,
                                               const std::string& consumer);

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_STATUS_H_
