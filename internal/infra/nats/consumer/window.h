#ifndef INTERNAL_INFRA_NATS_CONSUMER_WINDOW_H_
#define INTERNAL_INFRA_NATS_CONSUMER_WINDOW_H_

#include <chrono>
#include <cstddef>
#include <stop_token>

#include "internal/adapter/batch_handler.h"
#include "internal/infra/nats/consumer/single.h"

namespace nats::consumer {

// With a batch handler, no further batch is fetched while the payloads of
// the batches in flight add up to this many bytes.
inline constexpr size_t kMaxBytesInFlight = 64 << 20;

// The fetch loop of the pipelined mode: each fetched batch goes whole to
// `handler`, and several are in flight at once (twice as many as the
// handler stores at once, so that a batch waits for each writer while the
// writer's last batch waits for the stream's answers, and at most
// kMaxBytesInFlight of payloads). It fetches
// again while there is room and settles the batches oldest first: a batch
// the handler settled whole goes to the acknowledgement thread
// (`batch_acks`, acker.h); of any other batch, the settled messages are
// acknowledged and the rest, once the stores of the later batches in
// flight are over, take the single path one by one in fetch order, every
// message in hand of every batch reported in progress while one is held.
// Every message reaches one fate: acknowledged, negatively acknowledged,
// dead-lettered, dropped with its line, or handed back on a stop. Runs on
// the calling thread until a stop (kStopped) or the connection is closed
// for good (kClosed).
End RunWindow(std::stop_token stop, Parts& parts,
              adapter::BatchHandler& handler, Acks& batch_acks, int batch,
              std::chrono::milliseconds wait);

}  // namespace nats::consumer

#endif  // INTERNAL_INFRA_NATS_CONSUMER_WINDOW_H_
