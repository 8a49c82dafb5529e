/*
 * Turns the consumer loop's state into one readiness text, returning at the first condition that
 * applies, so a later fault stays hidden behind an earlier one.
 */
#include "internal/infra/http/readiness.h"

#include <fmt/format.h>

namespace httpd {

std::string ConsumerReadiness(const metrics::ConsumerState& s,
                              std::chrono::steady_clock::time_point now) {
  if (!s.bound) return "not bound";
  if (s.held) {
    return fmt::format("held: {}: {}", s.held_dependency, s.held_reason);
  }
  const auto silent = now - s.jetstream_answered_at;
  // Strictly greater, so a silence of exactly the limit still passes.
  if (s.jetstream_failing && silent > kJetStreamSilenceLimit) {
    return fmt::format(
        "no JetStream answer for {} s: {}",
        std::chrono::duration_cast<std::chrono::seconds>(silent).count(),
        s.jetstream_reason);
  }
  return "";
}

}  // namespace httpd
