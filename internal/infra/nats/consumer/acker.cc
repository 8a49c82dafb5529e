/*
 * Moves settled batches from the loop's thread to a second one through a bounded queue under mu_,
 * acknowledging them outside the lock so that Hand can go on queueing meanwhile.
 */
#include "internal/infra/nats/consumer/acker.h"

#include <chrono>
#include <utility>

namespace nats::consumer {

Acker::Acker(Acks& acks, adapter::ConsumerObserver* observer)
    : acks_(acks),
      observer_(observer),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

Acker::~Acker() { Drain(); }

void Acker::Hand(std::unique_ptr<InFlight> f) {
  {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return waiting_.size() < kMostWaiting; });
    waiting_.push_back(std::move(f));
  }
  handed_.notify_one();
}

void Acker::Drain() {
  {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return waiting_.empty() && !busy_; });
    if (!unflushed_) return;
    unflushed_ = false;
  }
  acks_.Flush();
}

void Acker::Run(std::stop_token stop) {
  using SteadyTime = std::chrono::steady_clock;
  for (;;) {
    std::unique_ptr<InFlight> f;
    {
      std::unique_lock lock(mu_);
      // A stop ends the loop only once the queue is empty: with batches left the predicate still
      // holds and the wait returns true.
      if (!handed_.wait(lock, stop, [&] { return !waiting_.empty(); })) {
        return;
      }
      f = std::move(waiting_.front());
      waiting_.pop_front();
      busy_ = true;
    }
    for (const Delivery& d : f->batch.deliveries) {
      const auto began = SteadyTime::now();
      if (acks_.Ack(d) && observer_ != nullptr) {
        observer_->Acked(SteadyTime::now() - began);
      }
    }
    // Destroyed before busy_ clears, otherwise Drain could return while the ticket and messages
    // still exist.
    f.reset();
    {
      std::lock_guard lock(mu_);
      busy_ = false;
      unflushed_ = true;
    }
    room_.notify_all();
  }
}

}  // namespace nats::consumer
