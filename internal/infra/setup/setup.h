#ifndef INTERNAL_INFRA_SETUP_SETUP_H_
#define INTERNAL_INFRA_SETUP_SETUP_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/infra/config/config.h"
#include "internal/infra/nats/jetstream.h"

namespace setup {

struct SetupOptions {
  // Replicas of every stream the set-up creates.
  int replicas = 1;
  // Names of the streams it creates when no stream stores the subject;
  // empty: the raw stream's name (nats.stream) with "_PARSED", "_DEAD" or
  // "_FLIGHTS".
  std::string output_stream;
  std::string dead_letter_stream;
  std::string flight_stream;
  // The wait for one JetStream request; tests shorten it.
  std::chrono::milliseconds request_wait = nats::kDefaultRequestWait;
};

// Receives one line of the set-up's account, without its line end.
using Say = std::function<void(std::string_view line)>;

// Prepares what the service of `cfg` needs, in this order, and tells `say`
// what it did at each step: connects to postgres.url and applies the
// migrations this binary holds that the database lacks (ApplyMigrations);
// connects to nats.url and creates the raw stream nats.stream on the
// telegram subject (as the service makes it: 24 hours, file storage) unless
// a stream of that name exists; then, for publisher.topic and, when set,
// publisher.dead_letter_topic and publisher.flight_topic, a stream that
// stores it unless one does (records and flight changes kept 24 hours,
// dead letters until removed). Nothing that exists is changed, so a second
// run changes nothing and says so. The last line counts what was created
// and what was already there.
//
// Errors: the first failed step's, wrapped "failed to connect to
// database", "failed to apply migrations", "failed to connect to NATS" (no
// server reached, with the connection's state), "failed to set up <what>
// stream"; no secret of the URLs appears in them.
// The lines said before the failure stay true.
core::Status RunSetup(const config::Config& cfg, logging::Logger& logger,
                      const SetupOptions& options, const Say& say);

}  // namespace setup

#endif  // INTERNAL_INFRA_SETUP_SETUP_H_
