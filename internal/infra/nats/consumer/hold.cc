/*
 * Keeps messages in hand from being redelivered by sending in-progress reports on a timer, and
 * holds the state of one dependency outage. SetPeriod and Fetched fix when the first report is
 * due; ReportIfDue and Wait then both go through Report, which moves the due time on. Begin and
 * End bracket an outage, and the state kept between them makes each log line appear once per
 * outage.
 */
#include "internal/infra/nats/consumer/hold.h"

#include <algorithm>

namespace nats::consumer {

using logging::Field;

Hold::Hold(Clock& clock, Acks& acks, logging::Logger& logger,
           adapter::ConsumerObserver* observer, Source* source)
    : clock_(clock),
      acks_(acks),
      logger_(logger),
      observer_(observer),
      source_(source) {}

void Hold::ReportIfDue(std::span<const Delivery* const> in_hand) {
  if (clock_.Now() >= due_) Report(in_hand);
}

void Hold::Report(std::span<const Delivery* const> in_hand) {
  for (const Delivery* d : in_hand) acks_.InProgress(*d);
  if (source_ != nullptr) source_->ReportQueued();
  due_ = clock_.Now() + period_;
}

bool Hold::Wait(std::stop_token stop, std::chrono::milliseconds delay,
                std::span<const Delivery* const> in_hand,
                const std::function<bool()>& closed) {
  const auto until = clock_.Now() + delay;
  while (clock_.Now() < until) {
    ReportIfDue(in_hand);
    if (observer_ != nullptr) observer_->Beat();
    // Sleeps to the end of the wait or to the next report, whichever comes first: a 5 s delay with
    // a 1 s period wakes about once a second.
    if (!clock_.SleepUntil(stop, std::min(until, due_))) return false;
    if (closed && closed()) return false;
  }
  // A delay of zero skips the loop, so a stop is asked for here as well.
  return !stop.stop_requested();
}

void Hold::Begin(std::string_view dependency, const Delivery& d,
                 const core::Error& err) {
  std::string reason = err.Message();
  // A repeat of the same reason is silent; a new reason within the outage reaches the observer but
  // is not logged again.
  if (in_outage_ && reason == reason_) return;
  if (!in_outage_) {
    in_outage_ = true;
    since_ = clock_.Now();
    dependency_ = std::string(dependency);
    logger_.Warn("Dependency unavailable, holding message",
                 {Field::String("dependency", dependency_),
                  Field::String("msg_id", d.msg_id), Field::Err("error", err)});
  }
  reason_ = std::move(reason);
  if (observer_ != nullptr) observer_->Held(dependency_, reason_);
}

void Hold::End() {
  if (!in_outage_) return;
  in_outage_ = false;
  reason_.clear();
  const auto lasted = clock_.Now() - since_;
  logger_.Info(
      "Dependency available again",
      {Field::String("dependency", dependency_),
       Field::Int(
           "outage_seconds",
           std::chrono::duration_cast<std::chrono::seconds>(lasted).count())});
  if (observer_ != nullptr) observer_->Resumed();
}

}  // namespace nats::consumer
