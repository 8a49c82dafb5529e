#ifndef INTERNAL_INFRA_NATS_CONSUMER_SETTLER_H_
#define INTERNAL_INFRA_NATS_CONSUMER_SETTLER_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/adapter/consumer_observer.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/infra/nats/consumer/ports.h"

namespace nats::consumer {

// Carries out what was decided for a delivery: the acknowledgement, the
// negative one with its delay, the dead letter or the drop, each with its
// count and, for a telegram given up, its fate line (never sampled).
//
// Acknowledgements of finished telegrams are kept and leave together: on
// FlushAcks (the loops call it before a fetch and when a telegram fails),
// and at the latest ack_hold_limit after the first of them was kept, sent
// then by a timer thread of the settler's own, whatever the loop's thread
// is busy with. Every method is called from the loop's thread; the timer
// thread only sends kept acknowledgements.
//
// Borrows everything; all must outlive it. `dead_letters` and `observer`
// may be null.
class Settler {
 public:
  Settler(Acks& acks, const DeadLetters* dead_letters, logging::Logger& logger,
          adapter::ConsumerObserver* observer,
          std::chrono::milliseconds ack_hold_limit);
  // Sends what is kept.
  ~Settler();
  Settler(const Settler&) = delete;
  Settler& operator=(const Settler&) = delete;

  void Ack(const Delivery& d);
  void AckLater(const Delivery& d);
  // Returns once every kept acknowledgement was handed to the connection.
  void FlushAcks();
  void Nak(const Delivery& d, std::chrono::milliseconds delay);
  // Publishes the dead letter and terminates the delivery, logging
  // "Message dead-lettered". On an error nothing is terminated: the caller
  // holds the delivery and tries again, or gives it up with Drop.
  core::Status DeadLetter(const Delivery& d, const core::Error& cause);
  // Terminates the delivery, logging "Message dropped after max
  // deliveries": the server sends it no more.
  void Drop(const Delivery& d, const core::Error& cause);
  // Hands `in_hand` back for an immediate redelivery (a stop), after the
  // kept acknowledgements, and waits until they left. A delivery the
  // server gave up on is dead-lettered, or dropped, instead.
  void HandBack(std::span<const Delivery* const> in_hand);

  bool has_dead_letters() const { return dead_letters_ != nullptr; }
  const DeadLetters* dead_letters() const { return dead_letters_; }

 private:
  void SendKept(std::unique_lock<std::mutex>& lock);
  void Run(std::stop_token stop);

  Acks& acks_;
  const DeadLetters* const dead_letters_;
  logging::Logger& logger_;
  adapter::ConsumerObserver* const observer_;
  const std::chrono::milliseconds hold_limit_;

  std::mutex mu_;  // guards the kept acknowledgements, held while sending
  std::condition_variable_any kept_cv_;
  std::vector<Delivery> kept_;
  std::chrono::steady_clock::time_point kept_since_;
  std::jthread timer_;  // last: stopped and joined first
};

}  // namespace nats::consumer

#endif  // INTERNAL_INFRA_NATS_CONSUMER_SETTLER_H_
