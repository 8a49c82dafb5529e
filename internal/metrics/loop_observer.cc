/*
 * Records the consumer loop's reports on held telegrams and JetStream under one mutex, and hands
 * readers a copy, so that a flag and its reason always match.
 */
#include "internal/metrics/loop_observer.h"

namespace metrics {

void LoopObserver::Held(std::string_view dependency, std::string_view reason) {
  std::lock_guard lock(mu_);
  state_.held = true;
  state_.held_dependency = dependency;
  state_.held_reason = reason;
}

void LoopObserver::Resumed() {
  std::lock_guard lock(mu_);
  state_.held = false;
  state_.held_dependency.clear();
  state_.held_reason.clear();
}

void LoopObserver::JetStreamFailed(std::string_view reason) {
  std::lock_guard lock(mu_);
  // jetstream_answered_at is left alone, so it still tells when the last answer came.
  state_.jetstream_failing = true;
  state_.jetstream_reason = reason;
}

void LoopObserver::JetStreamAnswered() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  state_.jetstream_failing = false;
  state_.jetstream_reason.clear();
  state_.jetstream_answered_at = now;
}

ConsumerState LoopObserver::state() const {
  ConsumerState s;
  {
    std::lock_guard lock(mu_);
    s = state_;
  }
  // The bound flag lives in its own atomic, not in state_, so the copy's value is filled in here.
  s.bound = bound();
  return s;
}

}  // namespace metrics
