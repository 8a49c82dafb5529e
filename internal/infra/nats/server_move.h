#ifndef INTERNAL_INFRA_NATS_SERVER_MOVE_H_
#define INTERNAL_INFRA_NATS_SERVER_MOVE_H_

#include <chrono>
#include <optional>

#include "internal/core/logger.h"
#include "internal/infra/config/config.h"
#include "internal/infra/nats/jetstream.h"

namespace nats {

// How long JetStream may give no answer on the server the connection is
// on before the connection moves to another server of nats.url.
inline constexpr std::chrono::seconds kJetStreamSilenceBeforeMove{10};

// Moves the connection of a JetStream context away from a server that
// keeps the connection up but answers no JetStream request (a node cut off
// from its cluster): the client's connection to it is dropped, and the
// client reconnects as after a network failure, to the next server of its
// list first. Nothing moves when nats.url names a single server, or while
// the client is not connected. Used by one thread at a time; borrows
// everything.
class ServerMove {
 public:
  ServerMove(JetStream& js, const config::Config& cfg, logging::Logger& logger);

  // A JetStream request was answered: the silence ends.
  void Answered() { silent_since_.reset(); }
  // A JetStream request got no answer. Once the silence has lasted
  // kJetStreamSilenceBeforeMove, logs "JetStream not answering, moving to
  // another server" at warn (`url` of the server left, `silent_seconds`)
  // and drops the connection. True when it did.
  bool Unanswered();

 private:
  JetStream& js_;
  logging::Logger& logger_;
  const bool several_;
  std::optional<std::chrono::steady_clock::time_point> silent_since_;
};

// Drops the client's socket of `js`'s connection (shut down, not closed:
// the client still owns the descriptor), so that the client reconnects.
// False when no socket of it was found.
bool DropConnection(const JetStream& js);

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_SERVER_MOVE_H_
