/*
 * Feeds the consuming loop with deliveries and carries its answers back to the server. Bind sets
 * up the pull subscription, the inbox and the limit watch; Fetch then serves messages the server
 * gave up on before it pulls a batch, and Describe turns each client message into a Delivery.
 * Deliveries hold raw pointers to their messages, so a batch carries the ownership in `keep`,
 * which must outlive their use. Revive looks the consumer up again and swaps in new handles when
 * it had to be recreated. NatsAcks answers on a message's reply subject.
 */
#include "internal/infra/nats/consumer/nats_source.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/consumer/delivery.h"
#include "internal/infra/nats/handles.h"

namespace nats::consumer {
namespace {

using logging::Field;

// How long a stop waits for the negative acknowledgements to leave.
constexpr int kFlushMs = 1000;
// The pointer Describe stored in `ref`; valid as long as the batch's `keep` holds the message.
natsMsg* Msg(const Delivery& d) { return static_cast<natsMsg*>(d.ref); }

// Publishes `body` to the reply subject of `d` on `on`; false, with the
// error logged as `what` (when given), when it cannot.
bool Answer(const JetStream& on, const Delivery& d, std::string_view body,
            logging::Logger& logger, const char* what) {
  // The server keeps no delivery of a message it gave up on.
  if (d.given_up) return true;
  // JetStream puts the address for acknowledgements in the reply subject, so a message without one
  // cannot be answered.
  const char* reply = natsMsg_GetReply(Msg(d));
  if (reply == nullptr || reply[0] == '\0') {
    if (what != nullptr) {
      logger.Error(
          what, {Field::Err("error", core::Error(core::Code::kMessaging,
                                                 "not a JetStream message"))});
    }
    return false;
  }
  // Publishing hands the bytes to the client's buffer: true means accepted for sending, not
  // received by the server. Flush waits for that.
  const natsStatus s = natsConnection_Publish(
      on.connection(), reply, body.data(), static_cast<int>(body.size()));
  if (s != NATS_OK) {
    if (what != nullptr) {
      logger.Error(what, {Field::Err("error", on.errors().FromStatus(s))});
    }
    return false;
  }
  return true;
}

// The delivery of `msg`, whose place in the stream `place` gives when
// known (with `d.stream_seq` and `d.delivered` set by the caller).
Delivery Describe(natsMsg* msg, logging::Logger& logger, Delivery d,
                  const Place& place) {
  d.ref = msg;
  d.payload = std::string_view(natsMsg_GetData(msg),
                               static_cast<size_t>(natsMsg_GetDataLength(msg)));
  const char* subject = natsMsg_GetSubject(msg);
  d.subject = subject != nullptr ? subject : "";
  const char* value = nullptr;
  std::string_view header;
  // Without the header the view stays empty, and the identity has to come from the other inputs:
  // place, payload, reply subject and time.
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &value) == NATS_OK &&
      value != nullptr) {
    header = value;
  }
  const char* reply = natsMsg_GetReply(msg);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  Identity id = DeriveIdentity(
      header, place, d.payload, reply != nullptr ? reply : "",
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  d.msg_id = std::move(id.msg_id);
  if (id.derived) {
    logger.Warn(
        "Message identifier is no UUID, derived one",
        {Field::String("msg_id", id.shown), Field::String("uuid", d.msg_id)});
  }
  return d;
}

// A delivery as the server made it: its place and count in the metadata.
Delivery Describe(natsMsg* msg, logging::Logger& logger) {
  Delivery d;
  jsMsgMetaData* raw_meta = nullptr;
  const bool has_meta = natsMsg_GetMetaData(&raw_meta, msg) == NATS_OK;
  // Owns the metadata from here on, so it is freed on return; it holds null when the call failed.
  MsgMetaDataPtr meta(raw_meta);
  Place place;
  // Without metadata the sequence, the count and the place keep their defaults, and the message is
  // still delivered.
  if (has_meta) {
    d.stream_seq = meta->Sequence.Stream;
    d.delivered = meta->NumDelivered;
    place = {meta->Stream != nullptr ? meta->Stream : "", d.stream_seq, true};
  }
  return Describe(msg, logger, std::move(d), place);
}

}  // namespace

NatsSource::NatsSource(JetStream& js, const config::Config& cfg,
                       std::string subject, logging::Logger& logger,
                       const ConsumerOptions& options, DurableSettings settings)
    : js_(js),
      cfg_(cfg),
      subject_(std::move(subject)),
      logger_(logger),
      options_(options),
      settings_(settings),
      move_(js, cfg, logger) {}

NatsSource::~NatsSource() = default;

// Builds all three parts in locals and stores them once the last has succeeded, so a failure
// leaves the members as they were.
core::Status NatsSource::Bind() {
  core::Result<SubscriptionPtr> sub = BindPull(js_, cfg_, subject_);
  if (!sub) return std::move(sub).error();
  core::Result<std::unique_ptr<PullInbox>> pull =
      PullInbox::Create(js_, cfg_.NATS.Stream, cfg_.NATS.Consumer);
  if (!pull) return std::move(pull).error();
  core::Result<std::unique_ptr<LimitWatch>> watch =
      LimitWatch::Create(js_, cfg_.NATS.Stream, cfg_.NATS.Consumer, logger_);
  if (!watch) return std::move(watch).error();
  sub_ = std::move(*sub);
  pull_ = std::move(*pull);
  watch_ = std::move(*watch);
  // Passes on a wait that RequestAhead may have stored before there was an inbox.
  pull_->RequestAhead(ahead_);
  return core::Ok();
}

void NatsSource::RequestAhead(std::chrono::milliseconds wait) {
  ahead_ = wait;
  if (pull_) pull_->RequestAhead(wait);
}

// The order matters: the watch logs its untaken words, then queued deliveries are handed back
// while the inbox still exists, and the subscription goes last. Given-up messages still wanted
// must be taken with GivenUpAtStop before this.
void NatsSource::Unsubscribe() {
  if (watch_) watch_->Unsubscribe();
  if (pull_) {
    pull_->HandBackQueued();
    pull_->Unsubscribe();
  }
  if (sub_) (void)natsSubscription_Unsubscribe(sub_.get());
}

// True once the connection is closed for good; a connection that is reconnecting does not count as
// closed.
bool NatsSource::Closed() const {
  return natsConnection_IsClosed(js_.connection());
}

FetchEnd NatsSource::Fetch(int batch, std::chrono::milliseconds wait,
                           Batch& out, core::Error& err) {
  // Messages the server gave up on come alone, without waiting for more.
  if (TakeGivenUp(static_cast<size_t>(batch), out)) return FetchEnd::kMessages;
  auto msgs = std::make_shared<std::vector<MsgPtr>>();
  // The client takes whole milliseconds; a wait of none would send a
  // request nobody waits for.
  const core::Status st =
      pull_->Fetch(batch, std::max(wait, std::chrono::milliseconds(1)), *msgs);
  // Messages win over the status: a fetch that brought some and then failed still counts as
  // kMessages, and `err` is left untouched.
  if (!msgs->empty()) {
    out.deliveries.clear();
    out.deliveries.reserve(msgs->size());
    for (const MsgPtr& m : *msgs) {
      out.deliveries.push_back(Describe(m.get(), logger_));
    }
    // Moving the vector is harmless to the deliveries, since they point at the messages and not at
    // the vector's slots.
    out.keep = std::move(msgs);
    move_.Answered();
    return FetchEnd::kMessages;
  }
  // Asked before the status, so a closed connection is told apart from a time-out or another
  // failure.
  if (Closed()) return FetchEnd::kClosed;
  if (st) return FetchEnd::kTimedOut;
  err = st.error();
  if (err.failure() == core::Failure::kTransient) (void)move_.Unanswered();
  return FetchEnd::kFailed;
}

bool NatsSource::TakeGivenUp(size_t most, Batch& out) {
  if (!watch_) return false;
  std::vector<GivenUp> given_up;
  watch_->Take(most, given_up);
  if (given_up.empty()) return false;
  auto msgs = std::make_shared<std::vector<MsgPtr>>();
  out.deliveries.clear();
  out.deliveries.reserve(given_up.size());
  // The limit as a count to compare with; a max_deliver of 0, meaning no limit, becomes 1.
  const auto last =
      static_cast<uint64_t>(std::max<int64_t>(settings_.max_deliver, 1));
  for (GivenUp& g : given_up) {
    Delivery d;
    d.stream_seq = g.stream_seq;
    // Never below the limit, so the delivery counts as a last one: with a limit of 5, an advisory
    // without a count (0) gives 5 and one that says 6 stays 6.
    d.delivered = std::max(g.deliveries, last);
    d.given_up = true;
    // A message read back from the stream has no delivery metadata, so its place is put together
    // from the configured stream and the advisory's sequence.
    const Place place{cfg_.NATS.Stream, g.stream_seq, true};
    out.deliveries.push_back(
        Describe(g.msg.get(), logger_, std::move(d), place));
    logger_.Warn(
        "Message given up by the server, handled once more",
        {Field::String("msg_id", out.deliveries.back().msg_id),
         Field::Int("stream_seq", static_cast<int64_t>(g.stream_seq)),
         Field::Int("deliveries", static_cast<int64_t>(g.deliveries))});
    msgs->push_back(std::move(g.msg));
  }
  out.keep = std::move(msgs);
  return true;
}

// Takes all that is left, with no cap on the number. It needs the watch still subscribed, so it
// has to run before Unsubscribe.
bool NatsSource::GivenUpAtStop(Batch& out) {
  // What the server said before answering this round trip is in hand.
  (void)natsConnection_FlushTimeout(js_.connection(), kFlushMs);
  return TakeGivenUp(std::numeric_limits<size_t>::max(), out);
}

bool NatsSource::Revive() {
  const auto now = std::chrono::steady_clock::now();
  // The starting value is tested on its own because subtracting time_point::min() from now would
  // overflow.
  if (last_lookup_ != std::chrono::steady_clock::time_point::min() &&
      now - last_lookup_ < options_.lookup_every) {
    return false;
  }
  last_lookup_ = now;
  adapter::ConsumerObserver* observer = options_.observer;
  core::Result<Recreation> r =
      MakeAgainIfGone(js_, cfg_, subject_, logger_, stream_gone_);
  // Remembers a missing stream for the next lookup. The first that finds it gone makes nothing;
  // the next, at least lookup_every later, passes true and may recreate it. A lookup in between
  // that fails or gets another outcome clears the flag.
  stream_gone_ = r && r->outcome == Recreation::Outcome::kStreamGone;
  if (!r) {
    if (observer) observer->JetStreamFailed(r.error().Message());
    if (r.error().failure() == core::Failure::kTransient) {
      (void)move_.Unanswered();
    }
    return false;
  }
  // An answer that the stream or the consumer is gone is still an answer, so it counts as the
  // server being reachable.
  if (r->outcome != Recreation::Outcome::kNoAnswer) move_.Answered();
  switch (r->outcome) {
    case Recreation::Outcome::kPresent:
      // The settings may have changed on the server; TakeGivenUp reads max_deliver from here.
      settings_ = r->settings;
      if (observer) observer->JetStreamAnswered();
      return true;
    case Recreation::Outcome::kRecreated:
      // No message of the old subscription is in hand here. Deliveries
      // of the consumer that is gone, still queued, are dropped with the
      // old inbox.
      sub_ = std::move(r->sub);
      if (auto pull =
              PullInbox::Create(js_, cfg_.NATS.Stream, cfg_.NATS.Consumer)) {
        pull_ = std::move(*pull);
        // The wait belongs to the inbox, so a new one has to be told again.
        pull_->RequestAhead(ahead_);
      }
      settings_ = r->settings;
      if (observer) {
        observer->JetStreamAnswered();
        observer->Bound();
      }
      return true;
    case Recreation::Outcome::kStreamGone:
      if (observer) observer->JetStreamAnswered();
      return false;
    case Recreation::Outcome::kNoAnswer:
      if (observer) observer->JetStreamFailed("no answer to consumer lookup");
      (void)move_.Unanswered();
      return false;
  }
  return false;
}

// Goes over `via_` when one is set, while the other answers use `js_`; Flush therefore has to
// cover both.
bool NatsAcks::Ack(const Delivery& d) {
  return Answer(via_ != nullptr ? *via_ : js_, d, kAckBody, logger_,
                "Failed to ACK message");
}

// The delay travels inside the body, so the server does the waiting before it redelivers.
bool NatsAcks::Nak(const Delivery& d, std::chrono::milliseconds delay) {
  return Answer(js_, d, NakBody(delay), logger_, "Failed to NAK message");
}

bool NatsAcks::Term(const Delivery& d) {
  return Answer(js_, d, kTermBody, logger_, "Failed to ACK message");
}

void NatsAcks::InProgress(const Delivery& d) {
  // A lost report costs nothing the next one does not make good.
  (void)Answer(js_, d, kInProgressBody, logger_, nullptr);
}

// Acks may sit in one connection's buffer and the other answers in another's. Each flush waits up
// to kFlushMs, so with `via_` set this can block for 2 s.
void NatsAcks::Flush() {
  const JetStream& on = via_ != nullptr ? *via_ : js_;
  (void)natsConnection_FlushTimeout(on.connection(), kFlushMs);
  if (via_ != nullptr) {
    (void)natsConnection_FlushTimeout(js_.connection(), kFlushMs);
  }
}

// Reads the client message behind `d`, so the batch it came from must still be held.
core::Status NatsDeadLetters::Publish(const Delivery& d,
                                      const core::Error& cause) const {
  return dead_letter_.Publish(Msg(d), d.msg_id, cause, d.stream_seq,
                              d.delivered);
}

}  // namespace nats::consumer
