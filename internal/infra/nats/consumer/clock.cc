/*
 * Provides the process-wide steady clock, whose sleep a stop can cut short.
 */
#include <condition_variable>
#include <mutex>

#include "internal/infra/nats/consumer/ports.h"

namespace nats::consumer {
namespace {

class Steady final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(std::stop_token stop, time_point until) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate never holds, so spurious wake-ups go back to waiting and only the deadline or
    // a stop ends it.
    cv.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& SteadyClock() {
  static Steady clock;
  return clock;
}

}  // namespace nats::consumer
