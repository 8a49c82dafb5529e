#ifndef INTERNAL_INFRA_NATS_CONSUMER_H_
#define INTERNAL_INFRA_NATS_CONSUMER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/adapter/message_handler.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/infra/config/config.h"
#include "internal/infra/nats/client_handles.h"
#include "internal/infra/nats/consumer_options.h"
#include "internal/infra/nats/dead_letter.h"
#include "internal/infra/nats/jetstream.h"

namespace nats {

// Deliveries of one message after which the server gives it up, asked for
// when the service creates the durable consumer.
inline constexpr int kMaxDeliver = 5;

// With a batch handler, no further batch is fetched while the payloads of
// the batches in flight add up to this many bytes.
inline constexpr size_t kMaxBytesInFlight = 64 << 20;

// The durable pull consumer of raw telegrams: fetches batches from the
// stream and hands each message to the handler, one after the other on
// the calling thread. What happens to a message depends on the handler's
// result:
//   success            acknowledged: the acknowledgements of a batch leave
//                      together once it is done, before the next fetch, or
//                      earlier when a message of the batch fails, a stop
//                      hands the rest back or the oldest has waited
//                      ack_hold_limit;
//   transient failure  held: retried with a growing back-off while the
//                      message and the rest of its batch are reported in
//                      progress, so no delivery is used up; nothing else is
//                      fetched meanwhile;
//   telegram failure   negatively acknowledged with a growing delay; on the
//                      last delivery dead-lettered (when configured) or
//                      given up;
//   permanent failure  dead-lettered (when configured) or given up at once.
// With a batch handler among the options, each fetched batch goes to it
// whole first, and the consumer keeps several batches in flight (as many
// as the handler stores at once, and at most kMaxBytesInFlight of
// payloads): it fetches again while there is room, and settles the batches
// oldest first, acknowledging the messages the handler settled in fetch
// order (those of a batch settled whole on a thread of its own, and on the
// connection batch_acks_via when the options name one). The rest of a
// batch takes the path above one by one, in fetch order, once the stores
// of the later batches in flight are over; while one of them is held,
// every message in hand, of every batch, is reported in progress.
// A stop hands the messages not yet begun back to the server at once. A
// consumer or stream deleted on the server is made again.
//
// Borrows the JetStream context, the handler, the configuration, the
// logger and the dead letter; all must outlive it.
class Consumer {
 public:
  // Binds a pull subscription to the existing durable consumer (never
  // creating one) and runs the fetch loop until `stop` is requested, which
  // is observed before each fetch and each message. Returns the
  // cancellation error (code kCancelled, "context canceled") after logging
  // "Stopping consumer"; "failed to create pull subscription: %w" at once;
  // or the client's error when the connection closed for good. Call it
  // once.
  core::Status Start(std::stop_token stop);

  const std::string& subject() const { return subject_; }
  const std::string& consumer_name() const { return consumerName_; }
  // The limit of deliveries and the ack wait of the consumer on the
  // server, as last looked up (0 deliveries: no limit).
  int64_t max_deliver() const { return max_deliver_; }
  std::chrono::nanoseconds ack_wait() const { return ack_wait_; }

 private:
  friend core::Result<std::unique_ptr<Consumer>> ProvideConsumer(
      JetStream& js, adapter::MessageHandler& handler,
      const config::Config& cfg, logging::Logger& logger,
      ConsumerOptions options, const DeadLetter* dead_letter);

  // One fetched message: what the consumer knows of it.
  struct Delivery {
    natsMsg* msg = nullptr;
    std::string msg_id;
    std::string subject;
    uint64_t stream_seq = 0;
    uint64_t delivered = 1;
  };
  // How the batch in hand ended.
  enum class BatchEnd { kDone, kStopped, kClosed };

  Consumer(JetStream& js, adapter::MessageHandler& handler,
           const config::Config& cfg, logging::Logger& logger,
           ConsumerOptions options, const DeadLetter* dead_letter);

  core::Status ensureConsumer();
  core::Result<SubscriptionPtr> subscribe();
  // Looks the consumer up (at most once per lookup_every) and makes
  // consumer, stream and subscription again when it is gone.
  void recreateIfGone(SubscriptionPtr& sub);
  // After a fetch, begun at `began`, that brought nothing while no message
  // is in hand: a time-out keeps the loop from spinning and looks the
  // consumer up after a long silence; an error looks it up at once and
  // pauses the loop.
  void restAfterEmptyFetch(std::stop_token stop, bool timed_out,
                           std::chrono::steady_clock::time_point began,
                           SubscriptionPtr& sub);

  BatchEnd handleBatch(std::stop_token stop, std::span<natsMsg* const> batch);

  // One fetched batch in flight with the batch handler.
  struct InFlight;
  using Window = std::deque<std::unique_ptr<InFlight>>;
  // Acknowledges the messages of batches the handler settled whole, on a
  // thread of its own.
  class Acker;
  // The fetch loop with a batch handler: keeps a window of batches in
  // flight until a stop (the messages not yet settled are handed back) or
  // the connection closed for good.
  BatchEnd runWindow(std::stop_token stop, SubscriptionPtr& sub, int batch,
                     int64_t wait_ms);
  // Gives the messages of `f` to the batch handler.
  void beginBatch(std::stop_token stop, InFlight& f);
  // Waits for the oldest batch of `window`. When the handler settled all
  // of it, hands it to `acker`; otherwise, once `acker` is done,
  // acknowledges what the handler settled and takes the rest through
  // handleMessage in fetch order. The caller removes it when done.
  BatchEnd settleOldest(std::stop_token stop, Window& window, Acker& acker);
  // Waits until `ready` (given a time limit) holds, reporting every message
  // of `window` in progress when due.
  template <typename Ready>
  BatchEnd awaitBatch(std::stop_token stop, const Window& window, Ready ready);
  static std::vector<natsMsg*> MessagesOf(const Window& window,
                                          size_t from = 0);
  // Handles the first message of `in_hand`, described as `d`; the rest of
  // `in_hand` is reported in progress while it is held.
  BatchEnd handleMessage(std::stop_token stop, const Delivery& d,
                         std::span<natsMsg* const> in_hand);
  Delivery describe(natsMsg* msg);
  // Runs the handler for one delivery.
  core::Status processMessage(std::stop_token stop, const Delivery& d);

  // The decision points for a message.
  void ack(const Delivery& d);
  void ackMsg(natsMsg* msg);
  // Acknowledges a message of a batch the handler settled whole, on the
  // connection options_.batch_acks_via when set.
  void ackSettled(natsMsg* msg);
  // Keeps the acknowledgement of `d` until flushAcks sends every kept one,
  // in order.
  void ackLater(const Delivery& d);
  void flushAcks();
  // Posts the parse ahead of `next` (may be null) as idle work of this
  // thread.
  void postIdleWork(natsMsg* next);
  void nakWithDelay(const Delivery& d);
  void handBack(std::span<natsMsg* const> msgs);
  // Waits before retry `attempt` of a held message, reporting `in_hand`
  // in progress. False when a stop was requested or the connection closed.
  bool holdBeforeRetry(std::stop_token stop, std::span<natsMsg* const> in_hand,
                       int attempt);
  void reportInProgress(std::span<natsMsg* const> in_hand);
  void giveUp(const Delivery& d, const core::Error& err);
  void dropMessage(const Delivery& d, const core::Error& err);
  void beginOutage(const Delivery& d, const core::Error& err);
  void endOutage();

  std::chrono::milliseconds nakDelay(uint64_t delivered) const;
  bool connectionClosed() const;
  core::Error closedError() const;

  JetStream& js_;
  adapter::MessageHandler& handler_;
  const config::Config& cfg_;
  logging::Logger& logger_;
  const std::string subject_;
  const std::string consumerName_;
  const ConsumerOptions options_;
  const DeadLetter* const dead_letter_;

  int64_t max_deliver_ = kMaxDeliver;
  std::chrono::nanoseconds ack_wait_{0};
  // When the messages in hand must next be reported in progress.
  std::chrono::steady_clock::time_point in_progress_due_;
  std::chrono::steady_clock::time_point last_sign_of_consumer_;
  std::chrono::steady_clock::time_point last_lookup_;
  // Messages processed and published whose acknowledgements are still to
  // be sent, in fetch order; all belong to the batch in hand.
  std::vector<natsMsg*> acks_due_;
  // When the first of them was kept.
  std::chrono::steady_clock::time_point acks_due_since_;
  // The payload to parse ahead in the next idle moment.
  std::string_view ahead_;
  // The dependency outage that holds the current message, if any.
  bool in_outage_ = false;
  std::string outage_dependency_;
  std::chrono::steady_clock::time_point outage_since_;
};

// Builds the consumer and makes sure the durable consumer nats.consumer
// exists on the stream nats.stream: deliver all, explicit acks, ack wait
// timeouts.ack_wait (server default when zero), at most kMaxDeliver
// deliveries, filter on the telegram subject, instant replay. An existing
// consumer of that name is never changed: when these settings match it is
// logged "Created JetStream consumer" like a new one, otherwise nothing is
// logged; its own limit of deliveries and ack wait then apply. Errors:
// "failed to ensure consumer: failed to create consumer: %w".
// `dead_letter` may be null.
core::Result<std::unique_ptr<Consumer>> ProvideConsumer(
    JetStream& js, adapter::MessageHandler& handler, const config::Config& cfg,
    logging::Logger& logger, ConsumerOptions options = {},
    const DeadLetter* dead_letter = nullptr);

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_CONSUMER_H_
