#ifndef INTERNAL_INFRA_NATS_BATCH_PUBLISHER_H_
#define INTERNAL_INFRA_NATS_BATCH_PUBLISHER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/adapter/batch_publisher.h"
#include "internal/core/error.h"
#include "internal/domain/aviation.h"
#include "internal/infra/nats/client_handles.h"
#include "internal/infra/nats/jetstream.h"

namespace nats {

struct BatchPublisherOptions {
  // How long Publish waits, after sending the last record, for the
  // stream's answers to all of them.
  std::chrono::milliseconds ack_wait{5000};
  // Most records sent but not yet answered at once; sending more waits
  // (up to ack_wait) for answers first.
  int max_pending = 4096;
};

using PublishOutcome = adapter::PublishOutcome;

// The batch processor's publisher: publishes batches of parsed telegram
// records as JSON on one subject through JetStream, sending a whole batch
// before waiting for the stream's acknowledgements. Uses the connection of `js`
// through a JetStream context of its own, so that its pending publishes and its
// answer handler are apart from every other user of the connection. Safe for
// use from several threads; sends take turns, so the records of one Send leave
// together and in order. `js` must outlive the publisher.
class BatchPublisher : public adapter::BatchPublisher {
 public:
  // Errors: "publisher topic is not configured" (kInvalidArgument) for an
  // empty subject; "failed to get JetStream context: %w".
  static core::Result<std::unique_ptr<BatchPublisher>> Create(
      JetStream& js, std::string subject, BatchPublisherOptions options = {});
  ~BatchPublisher() override;
  BatchPublisher(const BatchPublisher&) = delete;
  BatchPublisher& operator=(const BatchPublisher&) = delete;

  // Sends every record of `msgs` in order, each as its JSON form with the
  // header Nats-Msg-Id = its Uuid (none when Uuid is empty), then waits
  // for all answers. Returns one outcome per record, in order. A record
  // fails alone when the client refuses it (too large for the server,
  // connection closed: the client's error), when the stream refuses it
  // (the server's error, kMessaging), when no stream stores the subject
  // ("no stream stores subject %q", kUnavailable), or when no answer came
  // within ack_wait ("no acknowledgement within %d ms", kTimeout: the
  // record may still be stored, so publish it again with the same
  // identifier). Every error is wrapped "failed to publish message: %w".
  std::vector<PublishOutcome> Publish(
      std::span<const domain::ParsedMessage> msgs);

  // The two halves of Publish. Send sends the records of `msgs` as Publish
  // does and returns without waiting for the answers; records of later
  // Sends may go out while these are unanswered. Never null.
  std::shared_ptr<Sent> Send(
      std::span<const domain::ParsedMessage> msgs) override;
  // Waits until every record of `sent`, which Send of this publisher
  // returned, is answered, at most until `until` or a stop. Once ack_wait
  // has passed since the send, the records still unanswered fail with the
  // time-out, and so does every other record of this publisher that is
  // unanswered then (the client gives back its pending records only all at
  // once). True when the outcomes of `sent` are final.
  bool Wait(Sent& sent, std::stop_token stop, Clock::time_point until) override;

  const std::string& subject() const { return subject_; }

 private:
  BatchPublisher(JetStream& js, std::string subject,
                 BatchPublisherOptions options);

  // The answers to the records of one Send, as this publisher keeps them.
  class Batch : public Sent {
   public:
    const std::vector<PublishOutcome>& outcomes() const override {
      return outcomes_;
    }
    std::chrono::nanoseconds took() const override {
      return answered_at_ - sent_at_;
    }

   private:
    friend class BatchPublisher;
    std::vector<PublishOutcome> outcomes_;
    size_t unanswered_ = 0;
    Clock::time_point sent_at_;
    Clock::time_point answered_at_;
    Clock::time_point deadline_;  // sent_at_ + ack_wait
  };

  // Send, keeping the publisher's own view of the answers.
  std::shared_ptr<Batch> SendBatch(std::span<const domain::ParsedMessage> msgs);

  // The client's answer handler, which names the client's answer types;
  // defined with the publisher's code.
  struct Answers;
  // Marks record `i` of `sent` answered with `status`; mu_ held.
  void Settle(Batch& sent, size_t i, core::Status status);
  // Takes every unanswered record back from the client and fails it with
  // the time-out, then gives late answers to `sent` a short grace.
  void Expire(Batch& sent, std::unique_lock<std::mutex>& lock);
  core::Error TimeoutError() const;

  JetStream& js_;
  const std::string subject_;
  const BatchPublisherOptions options_;
  JsCtxPtr ctx_;

  std::mutex send_mu_;  // one Send at a time
  std::mutex mu_;       // guards every Batch's answers and in_flight_
  std::condition_variable_any answered_;
  struct Pending {
    std::shared_ptr<Batch> sent;
    size_t index;
  };
  std::unordered_map<natsMsg*, Pending> in_flight_;  // message -> record
};

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_BATCH_PUBLISHER_H_
