#ifndef INTERNAL_INFRA_NATS_CONSUMER_HOLD_H_
#define INTERNAL_INFRA_NATS_CONSUMER_HOLD_H_

#include <chrono>
#include <functional>
#include <span>
#include <stop_token>
#include <string>

#include "internal/adapter/consumer_observer.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/infra/nats/consumer/ports.h"

namespace nats::consumer {

// Keeps the messages in hand alive on the server while the loop works on
// or waits for one of them, and tells of outages: the in-progress reports
// (every `period`, counted from the fetch), the waits of a held telegram,
// and the lines "Dependency unavailable, holding message" (once an outage)
// and "Dependency available again". The reports cover as well what
// `source` (when given) has queued for the next fetch. Used by the loop's
// thread alone; borrows everything.
class Hold {
 public:
  Hold(Clock& clock, Acks& acks, logging::Logger& logger,
       adapter::ConsumerObserver* observer, Source* source = nullptr);

  // The period of the in-progress reports, from the consumer's ack wait.
  void SetPeriod(std::chrono::milliseconds period) { period_ = period; }
  // The messages in hand were fetched at `at`: the next report is due one
  // period later.
  void Fetched(Clock::time_point at) { due_ = at + period_; }
  // Pushes the next report no earlier than one period after `at`.
  void NotBefore(Clock::time_point at) {
    if (at + period_ > due_) due_ = at + period_;
  }
  Clock::time_point due() const { return due_; }

  // Reports `in_hand` in progress when a report is due.
  void ReportIfDue(std::span<const Delivery* const> in_hand);

  // Waits `delay`, reporting `in_hand` when due and beating. False when a
  // stop was requested or `closed` says the connection is gone.
  bool Wait(std::stop_token stop, std::chrono::milliseconds delay,
            std::span<const Delivery* const> in_hand,
            const std::function<bool()>& closed);

  // A dependency fails for every telegram: logs the outage once (its
  // dependency and the held telegram) and tells the observer, again when
  // the reason changes.
  void Begin(std::string_view dependency, const Delivery& d,
             const core::Error& err);
  // Ends the outage, if any.
  void End();

 private:
  void Report(std::span<const Delivery* const> in_hand);

  Clock& clock_;
  Acks& acks_;
  logging::Logger& logger_;
  adapter::ConsumerObserver* const observer_;
  Source* const source_;
  std::chrono::milliseconds period_{1000};
  Clock::time_point due_;

  bool in_outage_ = false;
  std::string dependency_;
  std::string reason_;
  Clock::time_point since_;
};

}  // namespace nats::consumer

#endif  // INTERNAL_INFRA_NATS_CONSUMER_HOLD_H_
