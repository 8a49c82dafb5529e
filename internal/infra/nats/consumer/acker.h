#ifndef INTERNAL_INFRA_NATS_CONSUMER_ACKER_H_
#define INTERNAL_INFRA_NATS_CONSUMER_ACKER_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/adapter/batch_handler.h"
#include "internal/adapter/consumer_observer.h"
#include "internal/infra/nats/consumer/ports.h"

namespace nats::consumer {

// One fetched batch in flight with the batch handler.
struct InFlight {
  Batch batch;
  std::unique_ptr<adapter::BatchTicket> ticket;
  size_t bytes = 0;  // of the payloads
  Clock::time_point fetched_at;
};

// Acknowledges the messages of batches that the batch handler settled
// whole, on a thread of its own, in the order they are handed, and then
// destroys them (their tickets and messages). Sending an acknowledgement is
// a write to the socket, about as costly as the rest of a telegram's work
// on the fetching thread.
//
// Threads: Hand and Drain are called from the loop's thread; the Acks and
// the observer's Acked are called from the acker's thread. Borrows `acks`
// and `observer` (may be null); both must outlive it.
class Acker {
 public:
  // At most this many batches wait for the thread; Hand blocks beyond.
  static constexpr size_t kMostWaiting = 4;

  Acker(Acks& acks, adapter::ConsumerObserver* observer);
  // Acknowledges what was handed first.
  ~Acker();
  Acker(const Acker&) = delete;
  Acker& operator=(const Acker&) = delete;

  void Hand(std::unique_ptr<InFlight> f);
  // Returns once every batch handed is acknowledged and destroyed, and the
  // acknowledgements have left, so that those sent later on another
  // connection do not overtake them.
  void Drain();

 private:
  void Run(std::stop_token stop);

  Acks& acks_;
  adapter::ConsumerObserver* const observer_;
  std::mutex mu_;
  std::condition_variable_any handed_;  // wakes on a stop too
  std::condition_variable room_;
  std::deque<std::unique_ptr<InFlight>> waiting_;
  bool busy_ = false;
  bool unflushed_ = false;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace nats::consumer

#endif  // INTERNAL_INFRA_NATS_CONSUMER_ACKER_H_
