#ifndef INTERNAL_INFRA_NATS_CONSUMER_SINGLE_H_
#define INTERNAL_INFRA_NATS_CONSUMER_SINGLE_H_

#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "internal/adapter/message_handler.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/infra/nats/consumer/hold.h"
#include "internal/infra/nats/consumer/ports.h"
#include "internal/infra/nats/consumer/settler.h"
#include "internal/infra/nats/consumer_options.h"

namespace nats::consumer {

// How the work on the messages in hand ended.
enum class End { kDone, kStopped, kClosed };

// What both fetch loops work with; every member is borrowed.
struct Parts {
  Source& source;
  Acks& acks;
  Clock& clock;
  logging::Logger& logger;
  adapter::MessageHandler& handler;
  const ConsumerOptions& options;
  Settler& settler;
  Hold& hold;
};

// The single-telegram path: runs the handler for one delivery until the
// settle policy decides its fate, and carries that out. A telegram held
// because its dependency fails for every telegram (its canary fails too) is
// retried with a growing back-off for as long as that lasts; one whose
// dependency works for others is retried twice quickly and then taken as
// the cause. A dead letter that cannot be published is held like an
// outage. The per-telegram lines are written once per delivery, however
// often it is retried. Used by the loop's thread alone.
class SinglePath {
 public:
  explicit SinglePath(Parts& parts) : p_(parts) {}

  // Handles `d`, the first of `in_hand`; the rest of `in_hand` is reported
  // in progress while it is held. kDone once its fate is carried out (the
  // acknowledgement may still be kept in the settler); kStopped or kClosed
  // with nothing sent for it. `tried`: a batch already took the delivery
  // through its work and told of it, so every call is a retry.
  End Handle(std::stop_token stop, const Delivery& d,
             std::span<const Delivery* const> in_hand, bool tried = false);

 private:
  core::Status Process(std::stop_token stop, const Delivery& d, bool first,
                       bool retry);
  // What the canary of `dependency` answers; nothing when it has none.
  std::optional<core::Status> Probe(std::stop_token stop,
                                    std::string_view dependency);
  // Publishes the dead letter, holding while that fails for a reason of
  // the dead-letter subject; drops the telegram when it fails otherwise.
  End DeadLetter(std::stop_token stop, const Delivery& d,
                 const core::Error& cause,
                 std::span<const Delivery* const> in_hand);
  bool Closed() const { return p_.source.Closed(); }

  Parts& p_;
};

}  // namespace nats::consumer

#endif  // INTERNAL_INFRA_NATS_CONSUMER_SINGLE_H_
