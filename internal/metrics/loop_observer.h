#ifndef INTERNAL_METRICS_LOOP_OBSERVER_H_
#define INTERNAL_METRICS_LOOP_OBSERVER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/adapter/consumer_observer.h"
#include "internal/metrics/telegram_metrics.h"

namespace metrics {

// The consumer loop's last sign of life, on the steady clock.
class Heartbeat {
 public:
  Heartbeat() { Beat(); }
  void Beat() { last_ns_.store(Now(), std::memory_order_relaxed); }
  std::chrono::nanoseconds Age() const {
    return std::chrono::nanoseconds(Now() -
                                    last_ns_.load(std::memory_order_relaxed));
  }

 private:
  static int64_t Now() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
  }
  std::atomic<int64_t> last_ns_{0};
};

// What the consumer loop last said about the dependencies it waits for, as
// one consistent snapshot.
struct ConsumerState {
  bool bound = false;
  // Set while a telegram is held back because `held_dependency` fails.
  bool held = false;
  std::string held_dependency;
  std::string held_reason;
  // Set while the loop's last JetStream request failed (`jetstream_reason`)
  // and none has been answered since.
  bool jetstream_failing = false;
  std::string jetstream_reason;
  // The last answered JetStream request; the observer's creation until the
  // first one.
  std::chrono::steady_clock::time_point jetstream_answered_at;
};

// Turns the consumer loop's reports into counters, the ack histogram, the
// heartbeat, the "consumer bound" flag and the state readiness reads
// (held telegrams, JetStream requests without an answer). `on_bound` runs once
// the subscription is bound, `on_beat` on every beat (both on the loop's
// thread, and may be empty). Borrows the metrics and the heartbeat.
class LoopObserver : public adapter::ConsumerObserver {
 public:
  LoopObserver(TelegramMetrics& m, Heartbeat& heartbeat,
               std::function<void()> on_bound = {},
               std::function<void()> on_beat = {})
      : m_(m),
        heartbeat_(heartbeat),
        on_bound_(std::move(on_bound)),
        on_beat_(std::move(on_beat)) {
    state_.jetstream_answered_at = std::chrono::steady_clock::now();
  }

  void Bound() override {
    bound_.store(true, std::memory_order_release);
    heartbeat_.Beat();
    if (on_bound_) on_bound_();
  }
  void Beat() override {
    heartbeat_.Beat();
    if (on_beat_) on_beat_();
  }
  void Received() override { m_.received.Inc(); }
  void Acked(std::chrono::nanoseconds took) override {
    m_.acked.Inc();
    m_.ack_seconds.Observe(took);
  }
  void Nacked() override { m_.nacked.Inc(); }
  void Dropped() override { m_.dropped.Inc(); }
  void DeadLettered() override { m_.dead_lettered.Inc(); }

  void Held(std::string_view dependency, std::string_view reason) override;
  void Resumed() override;
  void JetStreamFailed(std::string_view reason) override;
  void JetStreamAnswered() override;

  bool bound() const { return bound_.load(std::memory_order_acquire); }
  // A snapshot; safe to call from any thread at any time.
  ConsumerState state() const;

 private:
  TelegramMetrics& m_;
  Heartbeat& heartbeat_;
  std::function<void()> on_bound_;
  std::function<void()> on_beat_;
  std::atomic<bool> bound_{false};

  mutable std::mutex mu_;  // guards state_ but its `bound`
  ConsumerState state_;
};

}  // namespace metrics

#endif  // INTERNAL_METRICS_LOOP_OBSERVER_H_
