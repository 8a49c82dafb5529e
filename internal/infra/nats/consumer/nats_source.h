#ifndef INTERNAL_INFRA_NATS_CONSUMER_NATS_SOURCE_H_
#define INTERNAL_INFRA_NATS_CONSUMER_NATS_SOURCE_H_

#include <chrono>
#include <memory>
#include <string>

#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/infra/config/config.h"
#include "internal/infra/nats/client_handles.h"
#include "internal/infra/nats/consumer/durable.h"
#include "internal/infra/nats/consumer/limit_watch.h"
#include "internal/infra/nats/consumer/ports.h"
#include "internal/infra/nats/consumer/pull.h"
#include "internal/infra/nats/consumer_options.h"
#include "internal/infra/nats/dead_letter.h"
#include "internal/infra/nats/jetstream.h"
#include "internal/infra/nats/server_move.h"

namespace nats::consumer {

// The pull subscription on the durable consumer as the core's source.
// The subscription binds the consumer (and so tells at the start that it
// is missing); the fetches go through a PullInbox of its own (pull.h), as
// the client's own fetch overruns its list with late deliveries.
// Fetch describes each message (metadata and identifier, delivery.h),
// and hands out first, alone, the messages the server gave up on without
// a last delivery reaching the service (limit_watch.h), marked given_up;
// Revive looks the consumer up at most once per options.lookup_every and
// makes stream, consumer and subscription again when the server lost them
// (durable.h), telling the observer whether JetStream answered. When
// JetStream has given no answer for a while and nats.url names several
// servers, the connection moves to another one (server_move.h). Used by
// the loop's thread alone; borrows everything.
class NatsSource final : public Source {
 public:
  NatsSource(JetStream& js, const config::Config& cfg, std::string subject,
             logging::Logger& logger, const ConsumerOptions& options,
             DurableSettings settings);
  ~NatsSource() override;

  // Binds the first subscription. Errors: those of BindPull.
  core::Status Bind();
  // Ends the subscription; the durable consumer stays on the server.
  // Deliveries that came for no fetch yet are handed back first.
  void Unsubscribe();
  // At a stop: every message the server gave up on that no fetch handed
  // out yet, as given_up deliveries. False when there is none.
  bool GivenUpAtStop(Batch& out);

  FetchEnd Fetch(int batch, std::chrono::milliseconds wait, Batch& out,
                 core::Error& err) override;
  bool Closed() const override;
  bool Revive() override;
  void RequestAhead(std::chrono::milliseconds wait) override;
  void ReportQueued() override {
    if (pull_) pull_->ReportQueued();
  }
  int64_t MaxDeliver() const override { return settings_.max_deliver; }
  std::chrono::nanoseconds AckWait() const override {
    return settings_.ack_wait;
  }

 private:
  JetStream& js_;
  const config::Config& cfg_;
  const std::string subject_;
  logging::Logger& logger_;
  const ConsumerOptions& options_;
  DurableSettings settings_;
  ServerMove move_;
  // The last look-up found the stream gone: the next one makes it again.
  bool stream_gone_ = false;
  std::chrono::steady_clock::time_point last_lookup_ =
      std::chrono::steady_clock::time_point::min();
  // Moves up to `most` messages the server gave up on to `out`; false
  // when there is none.
  bool TakeGivenUp(size_t most, Batch& out);

  SubscriptionPtr sub_;
  std::unique_ptr<PullInbox> pull_;
  std::unique_ptr<LimitWatch> watch_;
  std::chrono::milliseconds ahead_{0};
};

// The answers about deliveries of a NatsSource, published to each
// delivery's reply subject (the client's own calls refuse deliveries of a
// PullInbox) on the consumer's connection, or the positive ones on `via`'s when
// it is given (the acknowledgements of whole batches, apart from the pull
// requests). Safe from the threads ports.h names.
class NatsAcks final : public Acks {
 public:
  NatsAcks(const JetStream& js, logging::Logger& logger,
           const JetStream* via = nullptr)
      : js_(js), logger_(logger), via_(via) {}

  bool Ack(const Delivery& d) override;
  bool Nak(const Delivery& d, std::chrono::milliseconds delay) override;
  bool Term(const Delivery& d) override;
  void InProgress(const Delivery& d) override;
  void Flush() override;

 private:
  const JetStream& js_;
  logging::Logger& logger_;
  const JetStream* const via_;
};

// The dead letter of publisher.dead_letter_topic for deliveries of a
// NatsSource. Borrows `dead_letter`.
class NatsDeadLetters final : public DeadLetters {
 public:
  explicit NatsDeadLetters(const DeadLetter& dead_letter)
      : dead_letter_(dead_letter) {}
  core::Status Publish(const Delivery& d,
                       const core::Error& cause) const override;
  const std::string& topic() const override { return dead_letter_.topic(); }

 private:
  const DeadLetter& dead_letter_;
};

}  // namespace nats::consumer

#endif  // INTERNAL_INFRA_NATS_CONSUMER_NATS_SOURCE_H_
