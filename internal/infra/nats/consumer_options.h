#ifndef INTERNAL_INFRA_NATS_CONSUMER_OPTIONS_H_
#define INTERNAL_INFRA_NATS_CONSUMER_OPTIONS_H_

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/adapter/batch_handler.h"
#include "internal/adapter/canary.h"
#include "internal/adapter/consumer_observer.h"
#include "internal/app/settle_policy.h"

namespace nats {

class JetStream;

// The consumer's timing. The defaults are the service's; tests scale them.
// The delays of redeliveries and holds are those of the settle policy.
struct ConsumerOptions : app::SettleTimings {
  // The pause after a fetch that failed for another reason than a time-out.
  std::chrono::milliseconds fetch_error_pause = std::chrono::seconds(1);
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
  // batch is done, and at the latest this long after the first of them was
  // kept, whatever the next telegram is doing.
  std::chrono::milliseconds ack_hold_limit = std::chrono::seconds(1);
  // When set, called on the loop's thread with the payload of the message
  // that follows the one being handled, while that one waits for its first
  // round trip: the handler's parser can read the next telegram then
  // instead of after the wait. Optional.
  std::function<void(std::string_view payload)> parse_ahead;
  // Asked whether a dependency works for other telegrams when one fails
  // with an error every telegram could get, by the name of the failed
  // dependency ("postgres", "nats"). Without a canary for it, such a failure
  // always counts as an outage. Borrowed, optional.
  std::vector<std::pair<std::string, adapter::Canary*>> canaries;
};

using app::HoldDelay;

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
