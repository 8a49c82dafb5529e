#include "internal/infra/nats/consumer/nats_source.h"

#include <memory>
#include <utility>

#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/consumer/delivery.h"
#include "internal/infra/nats/handles.h"

namespace nats::consumer {
namespace {

using logging::Field;

// How long a stop waits for the negative acknowledgements to leave.
constexpr int kFlushMs = 1000;
// The body of a positive acknowledgement in the JetStream protocol.
constexpr const char* kAckBody = "+ACK";

natsMsg* Msg(const Delivery& d) { return static_cast<natsMsg*>(d.ref); }

Delivery Describe(natsMsg* msg, logging::Logger& logger) {
  Delivery d;
  d.ref = msg;
  d.payload = std::string_view(natsMsg_GetData(msg),
                               static_cast<size_t>(natsMsg_GetDataLength(msg)));
  const char* subject = natsMsg_GetSubject(msg);
  d.subject = subject != nullptr ? subject : "";
  jsMsgMetaData* raw_meta = nullptr;
  const bool has_meta = natsMsg_GetMetaData(&raw_meta, msg) == NATS_OK;
  MsgMetaDataPtr meta(raw_meta);
  Place place;
  if (has_meta) {
    d.stream_seq = meta->Sequence.Stream;
    d.delivered = meta->NumDelivered;
    place = {meta->Stream != nullptr ? meta->Stream : "", d.stream_seq, true};
  }
  const char* value = nullptr;
  std::string_view header;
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

core::Status NatsSource::Bind() {
  core::Result<SubscriptionPtr> sub = BindPull(js_, cfg_, subject_);
  if (!sub) return std::move(sub).error();
  sub_ = std::move(*sub);
  return core::Ok();
}

void NatsSource::Unsubscribe() {
  if (sub_) (void)natsSubscription_Unsubscribe(sub_.get());
}

bool NatsSource::Closed() const {
  return natsConnection_IsClosed(js_.connection());
}

FetchEnd NatsSource::Fetch(int batch, std::chrono::milliseconds wait,
                           Batch& out, core::Error& err) {
  auto list = std::make_shared<MsgList>();
  jsErrCode jerr = jsErrCode(0);
  // The client takes whole milliseconds and refuses a wait of none.
  const int64_t wait_ms = std::max<int64_t>(1, wait.count());
  natsStatus s =
      natsSubscription_Fetch(list->get(), sub_.get(), batch, wait_ms, &jerr);
  if (s == NATS_OK) {
    out.deliveries.clear();
    out.deliveries.reserve(list->size());
    for (int i = 0; i < list->size(); ++i) {
      out.deliveries.push_back(Describe((*list)[i], logger_));
    }
    out.keep = std::move(list);
    if (out.deliveries.empty()) return FetchEnd::kTimedOut;
    move_.Answered();
    return FetchEnd::kMessages;
  }
  if (Closed()) return FetchEnd::kClosed;
  if (s == NATS_TIMEOUT) return FetchEnd::kTimedOut;
  err = js_.errors().FromStatus(s, jerr);
  if (err.failure() == core::Failure::kTransient) (void)move_.Unanswered();
  return FetchEnd::kFailed;
}

bool NatsSource::Revive() {
  const auto now = std::chrono::steady_clock::now();
  if (last_lookup_ != std::chrono::steady_clock::time_point::min() &&
      now - last_lookup_ < options_.lookup_every) {
    return false;
  }
  last_lookup_ = now;
  adapter::ConsumerObserver* observer = options_.observer;
  core::Result<Recreation> r =
      MakeAgainIfGone(js_, cfg_, subject_, logger_, stream_gone_);
  stream_gone_ = r && r->outcome == Recreation::Outcome::kStreamGone;
  if (!r) {
    if (observer) observer->JetStreamFailed(r.error().Message());
    if (r.error().failure() == core::Failure::kTransient) {
      (void)move_.Unanswered();
    }
    return false;
  }
  if (r->outcome != Recreation::Outcome::kNoAnswer) move_.Answered();
  switch (r->outcome) {
    case Recreation::Outcome::kPresent:
      settings_ = r->settings;
      if (observer) observer->JetStreamAnswered();
      return true;
    case Recreation::Outcome::kRecreated:
      // No message of the old subscription is in hand here.
      sub_ = std::move(r->sub);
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

bool NatsAcks::Ack(const Delivery& d) {
  natsMsg* msg = Msg(d);
  const char* reply = natsMsg_GetReply(msg);
  natsStatus s;
  const JetStream* on = &js_;
  if (via_ != nullptr && reply != nullptr && reply[0] != '\0') {
    // What the client's own acknowledgement sends to the message's reply
    // subject.
    on = via_;
    s = natsConnection_PublishString(via_->connection(), reply, kAckBody);
  } else {
    // No options: with a request wait the ack would become a round trip.
    s = natsMsg_Ack(msg, nullptr);
  }
  if (s != NATS_OK) {
    logger_.Error("Failed to ACK message",
                  {Field::Err("error", on->errors().FromStatus(s))});
    return false;
  }
  return true;
}

bool NatsAcks::Nak(const Delivery& d, std::chrono::milliseconds delay) {
  natsStatus s = delay.count() > 0
                     ? natsMsg_NakWithDelay(Msg(d), delay.count(), nullptr)
                     : natsMsg_Nak(Msg(d), nullptr);
  if (s != NATS_OK) {
    logger_.Error("Failed to NAK message",
                  {Field::Err("error", js_.errors().FromStatus(s))});
    return false;
  }
  return true;
}

bool NatsAcks::Term(const Delivery& d) {
  if (natsStatus s = natsMsg_Term(Msg(d), nullptr); s != NATS_OK) {
    logger_.Error("Failed to ACK message",
                  {Field::Err("error", js_.errors().FromStatus(s))});
    return false;
  }
  return true;
}

void NatsAcks::InProgress(const Delivery& d) {
  (void)natsMsg_InProgress(Msg(d), nullptr);
}

void NatsAcks::Flush() {
  const JetStream& on = via_ != nullptr ? *via_ : js_;
  (void)natsConnection_FlushTimeout(on.connection(), kFlushMs);
  if (via_ != nullptr) {
    (void)natsConnection_FlushTimeout(js_.connection(), kFlushMs);
  }
}

core::Status NatsDeadLetters::Publish(const Delivery& d,
                                      const core::Error& cause) const {
  return dead_letter_.Publish(Msg(d), d.msg_id, cause, d.stream_seq,
                              d.delivered);
}

}  // namespace nats::consumer
