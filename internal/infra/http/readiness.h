#ifndef INTERNAL_INFRA_HTTP_READINESS_H_
#define INTERNAL_INFRA_HTTP_READINESS_H_

#include <chrono>
#include <string>

#include "internal/metrics/loop_observer.h"

namespace httpd {

// How long the consumer loop's JetStream requests may fail without one
// answer before the instance counts as not consuming.
inline constexpr std::chrono::seconds kJetStreamSilenceLimit{10};

// The "consumer" member of /readyz for the loop's state `s` at `now` (on
// the steady clock): empty when the consumer is ready, else why not:
// "not bound"; "held: <dependency>: <reason>" while a telegram is held;
// "no JetStream answer for <n> s: <reason>" while its requests have failed
// and the last answer is more than kJetStreamSilenceLimit old. The first
// that applies, in that order.
std::string ConsumerReadiness(const metrics::ConsumerState& s,
                              std::chrono::steady_clock::time_point now);

}  // namespace httpd

#endif  // INTERNAL_INFRA_HTTP_READINESS_H_
