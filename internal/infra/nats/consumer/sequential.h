#ifndef INTERNAL_INFRA_NATS_CONSUMER_SEQUENTIAL_H_
#define INTERNAL_INFRA_NATS_CONSUMER_SEQUENTIAL_H_

#include <chrono>
#include <stop_token>

#include "internal/infra/nats/consumer/single.h"

namespace nats::consumer {

// The default fetch loop: fetches a batch, takes its telegrams through the
// single path one after the other in fetch order, sends the kept
// acknowledgements before the next fetch, and rests after a fetch that
// brought nothing (looking the durable consumer up after a long silence
// or a failure). A stop hands the messages not yet begun back at once.
// Runs on the calling thread until a stop (kStopped) or the connection is
// closed for good (kClosed).
End RunSequential(std::stop_token stop, Parts& parts, int batch,
                  std::chrono::milliseconds wait);

// After a fetch, begun at `began`, that brought nothing while no message
// is in hand: a time-out that returned at once is stretched so that the
// loop cannot spin, and a long silence or a failure looks the consumer up
// (a failure also pauses the loop). Shared by both loops. `last_sign` is
// when the consumer last gave one, moved on when the look-up finds it.
void RestAfterEmptyFetch(std::stop_token stop, Parts& parts, FetchEnd end,
                         Clock::time_point began, Clock::time_point& last_sign);

}  // namespace nats::consumer

#endif  // INTERNAL_INFRA_NATS_CONSUMER_SEQUENTIAL_H_
