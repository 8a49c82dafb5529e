#ifndef INTERNAL_INFRA_NATS_BATCH_PUBLISHER_H_
#define INTERNAL_INFRA_NATS_BATCH_PUBLISHER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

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

// The stream's answer to one published record.
struct PublishOutcome {
  // Ok when the stream stored the record (or had it already), else why
  // not.
  core::Status status;
  // The stream sequence of the stored message.
  uint64_t sequence = 0;
  // True when the stream had a message with this Nats-Msg-Id already and
  // kept the earlier one.
  bool duplicate = false;
};

// Publishes batches of parsed telegram records as JSON on one subject
// through JetStream, sending a whole batch before waiting for the stream's
// acknowledgements. Uses the connection of `js` through a JetStream
// context of its own, so that its pending publishes and its answer handler
// are apart from every other user of the connection. Publish calls from
// several threads take turns. `js` must outlive the publisher.
class BatchPublisher {
 public:
  // Errors: "publisher topic is not configured" (kInvalidArgument) for an
  // empty subject; "failed to get JetStream context: %w".
  static core::Result<std::unique_ptr<BatchPublisher>> Create(
      JetStream& js, std::string subject, BatchPublisherOptions options = {});
  ~BatchPublisher();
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

  const std::string& subject() const { return subject_; }

 private:
  BatchPublisher(JetStream& js, std::string subject,
                 BatchPublisherOptions options);

  // The client's answer handler, which names the client's answer types;
  // defined with the publisher's code.
  struct Answers;

  JetStream& js_;
  const std::string subject_;
  const BatchPublisherOptions options_;
  JsCtxPtr ctx_;

  std::mutex publish_mu_;  // one Publish at a time
  std::mutex mu_;          // guards the batch's state below
  std::condition_variable answered_;
  std::vector<PublishOutcome>* outcomes_ = nullptr;
  std::unordered_map<natsMsg*, size_t> in_flight_;  // message -> record
};

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_BATCH_PUBLISHER_H_
