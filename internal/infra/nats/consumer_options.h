#ifndef INTERNAL_INFRA_NATS_CONSUMER_OPTIONS_H_
#define INTERNAL_INFRA_NATS_CONSUMER_OPTIONS_H_

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/adapter/batch_handler.h"
#include "internal/adapter/consumer_observer.h"

namespace nats {

class JetStream;

// The consumer's timing. The defaults are the service's; tests scale them.
struct ConsumerOptions {
  // The redelivery delay requested with the negative acknowledgement after
  // the n-th delivery failed is nak_delays[n-1]; the last entry serves all
  // later deliveries. A plain negative acknowledgement would be redelivered
  // within a millisecond and use up every delivery during a short outage.
  std::vector<std::chrono::milliseconds> nak_delays = {
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
      std::chrono::seconds(8)};
  // The pause after a fetch that failed for another reason than a time-out.
  std::chrono::milliseconds fetch_error_pause = std::chrono::seconds(1);

  // A telegram held while a dependency is down is retried after
  // hold_first_retry, then after waits doubling up to hold_max_retry, each
  // drawn within hold_jitter (a fraction) around its value.
  std::chrono::milliseconds hold_first_retry{250};
  std::chrono::milliseconds hold_max_retry = std::chrono::seconds(30);
  double hold_jitter = 0.2;
  // How often the held telegram and the rest of its batch are reported in
  // progress; zero: a third of the consumer's ack wait.
  std::chrono::milliseconds in_progress_every{0};

  // Without a fetched message for this long, or after a failed fetch, the
  // consumer is looked up, at most once per lookup_every, and made again
  // when it is gone.
  std::chrono::milliseconds idle_before_lookup = std::chrono::seconds(10);
  std::chrono::milliseconds lookup_every = std::chrono::seconds(5);

  // Told of the loop's life and of every delivery's outcome; borrowed,
  // optional.
  adapter::ConsumerObserver* observer = nullptr;

  // When set, every fetched batch goes to it whole first; the messages it
  // settled are acknowledged, the others follow the single-telegram path
  // one by one. Borrowed, optional.
  adapter::BatchHandler* batch_handler = nullptr;
  // With a batch handler: when set, the acknowledgements of the batches it
  // settled whole are sent on this connection instead of the consumer's,
  // so that the server takes them in apart from the pull requests.
  // Borrowed, optional.
  const JetStream* batch_acks_via = nullptr;
  // The acknowledgements of a batch's telegrams leave together when the
  // batch is done, unless the oldest of them has waited this long when the
  // next telegram begins: they leave then.
  std::chrono::milliseconds ack_hold_limit = std::chrono::seconds(1);
  // When set, called on the loop's thread with the payload of the message
  // that follows the one being handled, while that one waits for its first
  // round trip: the handler's parser can read the next telegram then
  // instead of after the wait. Optional.
  std::function<void(std::string_view payload)> parse_ahead;
};

// The wait before retry `attempt` (0 for the first) of a held telegram;
// `unit` is a random draw in [0, 1).
inline std::chrono::milliseconds HoldDelay(const ConsumerOptions& o,
                                           int attempt, double unit) {
  double base = static_cast<double>(o.hold_first_retry.count());
  const double cap = static_cast<double>(o.hold_max_retry.count());
  for (int i = 0; i < attempt && base < cap; ++i) base *= 2;
  base = std::min(base, cap);
  const double jittered = base * (1 - o.hold_jitter / 2 + o.hold_jitter * unit);
  return std::chrono::milliseconds(static_cast<int64_t>(jittered));
}

// The period of in-progress acknowledgements for a consumer whose ack wait
// is `ack_wait`: in_progress_every when set, else a third of the ack wait.
inline std::chrono::milliseconds InProgressPeriod(
    const ConsumerOptions& o, std::chrono::nanoseconds ack_wait) {
  if (o.in_progress_every.count() > 0) return o.in_progress_every;
  return std::max(
      std::chrono::milliseconds(1),
      std::chrono::duration_cast<std::chrono::milliseconds>(ack_wait / 3));
}

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_CONSUMER_OPTIONS_H_
