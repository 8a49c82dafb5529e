#ifndef INTERNAL_APP_SETTLE_POLICY_H_
#define INTERNAL_APP_SETTLE_POLICY_H_

#include <chrono>
#include <cstdint>
#include <vector>

#include "internal/core/error.h"

namespace app {

// What becomes of one delivery of a raw telegram after the handler ran.
enum class Settle {
  kAck,         // done: acknowledge it
  kHold,        // keep it in hand and try again after `delay`
  kNak,         // hand it back for a redelivery after `delay`
  kDeadLetter,  // publish it to the dead-letter subject, then terminate it
  kDrop,        // log that it is given up, then terminate it
};

struct Decision {
  Settle action = Settle::kAck;
  std::chrono::milliseconds delay{0};

  bool operator==(const Decision&) const = default;
};

// The timing of the decisions. The defaults are the service's.
struct SettleTimings {
  // The redelivery delay after the n-th delivery failed is nak_delays[n-1];
  // the last entry serves all later deliveries. Empty: no delay.
  std::vector<std::chrono::milliseconds> nak_delays = {
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
      std::chrono::seconds(8)};
  // A held telegram is retried after hold_first_retry, then after waits
  // doubling up to hold_max_retry, each drawn within hold_jitter (a
  // fraction) around its value.
  std::chrono::milliseconds hold_first_retry{250};
  std::chrono::milliseconds hold_max_retry = std::chrono::seconds(30);
  double hold_jitter = 0.2;
  // Failures of a kind that every telegram could get, while the dependency
  // works for others, after which the telegram is taken as the cause.
  int tries_before_blame = 3;
};

// Everything the decision depends on.
struct SettleCase {
  bool ok = false;  // the handler succeeded
  // The kind of the handler's failure (read when !ok).
  core::Failure failure = core::Failure::kTelegram;
  uint64_t delivered = 1;    // this delivery's number, 1 for the first
  int64_t max_deliver = 0;   // the consumer's limit of deliveries; 0: none
  bool dead_letter = false;  // a dead-letter subject is configured
  // For a transient failure: whether the failed dependency works for other
  // telegrams (its canary answered).
  bool dependency_healthy = false;
  // Failed tries of this delivery while its dependency was healthy, this
  // one included.
  int blamed_tries = 0;
  // Retries of this delivery held so far (0 before the first).
  int holds = 0;
};

// The decision for `c`; `unit` is a random draw in [0, 1) for the jitter
// of a hold.
//   success                          ack
//   transient, dependency failing    hold, back-off growing with `holds`
//   transient, dependency healthy    hold for a quick retry, until
//                                    tries_before_blame; then as a
//                                    telegram failure
//   telegram failure, deliveries
//   left                             nak after the delivery's delay
//   telegram failure on the last
//   delivery, or permanent failure   dead letter when configured, else drop
Decision DecideSettle(const SettleCase& c, const SettleTimings& t, double unit);

// The wait before retry `attempt` (0 for the first) of a held telegram.
std::chrono::milliseconds HoldDelay(const SettleTimings& t, int attempt,
                                    double unit);

// The redelivery delay after delivery `delivered` failed.
std::chrono::milliseconds NakDelay(const SettleTimings& t, uint64_t delivered);

}  // namespace app

#endif  // INTERNAL_APP_SETTLE_POLICY_H_
