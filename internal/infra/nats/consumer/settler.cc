#include "internal/infra/nats/consumer/settler.h"

#include <utility>

namespace nats::consumer {

using logging::Field;
using SteadyTime = std::chrono::steady_clock;

Settler::Settler(Acks& acks, const DeadLetters* dead_letters,
                 logging::Logger& logger, adapter::ConsumerObserver* observer,
                 std::chrono::milliseconds ack_hold_limit)
    : acks_(acks),
      dead_letters_(dead_letters),
      logger_(logger),
      observer_(observer),
      hold_limit_(ack_hold_limit),
      timer_([this](std::stop_token stop) { Run(stop); }) {}

Settler::~Settler() {
  timer_ = {};
  FlushAcks();
}

void Settler::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (kept_.empty()) {
      kept_cv_.wait(lock, stop, [&] { return !kept_.empty(); });
      continue;
    }
    const auto due = kept_since_ + hold_limit_;
    if (SteadyTime::now() >= due) {
      SendKept(lock);
      continue;
    }
    kept_cv_.wait_until(lock, stop, due, [] { return false; });
  }
}

void Settler::SendKept(std::unique_lock<std::mutex>&) {
  for (const Delivery& d : kept_) {
    const auto began = SteadyTime::now();
    if (acks_.Ack(d) && observer_ != nullptr) {
      observer_->Acked(SteadyTime::now() - began);
    }
  }
  kept_.clear();
}

void Settler::Ack(const Delivery& d) {
  std::unique_lock lock(mu_);
  SendKept(lock);
  const auto began = SteadyTime::now();
  if (acks_.Ack(d) && observer_ != nullptr) {
    observer_->Acked(SteadyTime::now() - began);
  }
}

void Settler::AckLater(const Delivery& d) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = kept_.empty();
    if (first) kept_since_ = SteadyTime::now();
    kept_.push_back(d);
  }
  // The timer only needs to hear of the first: it then sleeps until that
  // one is due, and waking it for every telegram would cost a switch each.
  if (first) kept_cv_.notify_one();
}

void Settler::FlushAcks() {
  std::unique_lock lock(mu_);
  SendKept(lock);
}

void Settler::Nak(const Delivery& d, std::chrono::milliseconds delay) {
  FlushAcks();
  if (acks_.Nak(d, delay) && observer_ != nullptr) observer_->Nacked();
}

core::Status Settler::DeadLetter(const Delivery& d, const core::Error& cause) {
  FlushAcks();
  if (dead_letters_ == nullptr) {
    return core::Error(core::Code::kInvalidArgument, "no dead letter topic");
  }
  if (core::Status st = dead_letters_->Publish(d, cause); !st) return st;
  // Stored as a dead letter: a failed termination only brings the telegram
  // back, and its next dead letter is stored once under the same id.
  (void)acks_.Term(d);
  if (observer_ != nullptr) observer_->DeadLettered();
  logger_.Fate("Message dead-lettered",
               {Field::String("msg_id", d.msg_id),
                Field::Int("stream_seq", static_cast<int64_t>(d.stream_seq)),
                Field::Err("error", cause),
                Field::String("topic", dead_letters_->topic())});
  return core::Ok();
}

void Settler::Drop(const Delivery& d, const core::Error& cause) {
  FlushAcks();
  logger_.Fate("Message dropped after max deliveries",
               {Field::String("msg_id", d.msg_id),
                Field::Int("stream_seq", static_cast<int64_t>(d.stream_seq)),
                Field::Err("error", cause)});
  // Terminated rather than left to run out of deliveries: a message whose
  // last delivery is only negatively acknowledged stays pending on the
  // server for ever and holds the consumer's ack floor.
  if (acks_.Term(d) && observer_ != nullptr) observer_->Dropped();
}

void Settler::HandBack(std::span<const Delivery* const> in_hand) {
  FlushAcks();
  // Without delay, so that another instance, or this one after a restart,
  // takes them at once instead of after the ack wait. A message the server
  // gave up on cannot go back: it meets the fate of a last delivery now.
  const core::Error stopped(core::Code::kCancelled,
                            "stopped while holding a message the server "
                            "gave up on");
  for (const Delivery* d : in_hand) {
    if (!d->given_up) {
      (void)acks_.Nak(*d, {});
    } else if (dead_letters_ == nullptr || !DeadLetter(*d, stopped)) {
      Drop(*d, stopped);
    }
  }
  if (!in_hand.empty()) acks_.Flush();
}

}  // namespace nats::consumer
