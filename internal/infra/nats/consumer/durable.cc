#include "internal/infra/nats/consumer/durable.h"

#include <string_view>
#include <utility>

#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/handles.h"

namespace nats::consumer {
namespace {

using logging::Field;

// The ack wait the server gives a consumer that asks for none.
constexpr int64_t kServerDefaultAckWaitNs = 30'000'000'000;
// Defaults the server fills in for a pull consumer that sets neither.
constexpr int64_t kServerDefaultMaxAckPending = 1000;
constexpr int64_t kServerDefaultMaxWaiting = 512;

bool Same(const char* a, const std::string& b) {
  return (a == nullptr ? std::string_view() : std::string_view(a)) == b;
}

// True when `c` is what the service's create request gives: the settings
// it sends, and every other one left as the server sets it by default.
bool SameAsCreated(const jsConsumerConfig* c, const std::string& durable,
                   int64_t ack_wait, const std::string& subject) {
  if (c == nullptr) return false;
  const bool sent =
      Same(c->Durable, durable) && c->DeliverPolicy == js_DeliverAll &&
      c->AckPolicy == js_AckExplicit && c->AckWait == ack_wait &&
      c->MaxDeliver == kMaxDeliver && Same(c->FilterSubject, subject) &&
      c->ReplayPolicy == js_ReplayInstant;
  const bool left_unset =
      Same(c->Description, "") && Same(c->DeliverSubject, "") &&
      Same(c->DeliverGroup, "") && c->OptStartSeq == 0 &&
      c->OptStartTime == 0 && c->BackOffLen == 0 && c->RateLimit == 0 &&
      Same(c->SampleFrequency, "") && !c->FlowControl && c->Heartbeat == 0 &&
      !c->HeadersOnly && c->MaxRequestBatch == 0 && c->MaxRequestExpires == 0 &&
      c->MaxRequestMaxBytes == 0 && c->InactiveThreshold == 0 &&
      !c->MemoryStorage && c->MaxAckPending == kServerDefaultMaxAckPending &&
      c->MaxWaiting == kServerDefaultMaxWaiting;
  return sent && left_unset;
}

DurableSettings SettingsOf(const jsConsumerConfig* c) {
  if (c == nullptr) {
    return {kMaxDeliver, std::chrono::nanoseconds(kServerDefaultAckWaitNs)};
  }
  return {c->MaxDeliver > 0 ? c->MaxDeliver : 0,
          std::chrono::nanoseconds(c->AckWait > 0 ? c->AckWait
                                                  : kServerDefaultAckWaitNs)};
}

// What the server said to a lookup of the durable consumer.
enum class Lookup { kPresent, kConsumerGone, kStreamGone, kNoAnswer, kRefused };

// The client maps only a missing consumer to NATS_NOT_FOUND on a consumer
// lookup; a missing stream comes back as NATS_ERR with JSStreamNotFoundErr,
// so the error code decides, not the status.
Lookup LookupOf(natsStatus s, jsErrCode jerr) {
  if (s == NATS_OK) return Lookup::kPresent;
  if (jerr == JSStreamNotFoundErr) return Lookup::kStreamGone;
  if (jerr == JSConsumerNotFoundErr || s == NATS_NOT_FOUND) {
    return Lookup::kConsumerGone;
  }
  if (FailureOf(s, jerr) == core::Failure::kTransient) return Lookup::kNoAnswer;
  return Lookup::kRefused;
}

// Looks up the durable consumer of `cfg`; `ci` gets its info on success.
natsStatus LookUp(JetStream& js, const config::Config& cfg, ConsumerInfoPtr& ci,
                  jsErrCode& jerr) {
  jsConsumerInfo* raw_ci = nullptr;
  jerr = jsErrCode(0);
  natsStatus s = js_GetConsumerInfo(&raw_ci, js.ctx(), cfg.NATS.Stream.c_str(),
                                    cfg.NATS.Consumer.c_str(), nullptr, &jerr);
  ci.reset(raw_ci);
  return s;
}

}  // namespace

core::Result<DurableSettings> EnsureDurable(JetStream& js,
                                            const config::Config& cfg,
                                            const std::string& subject,
                                            logging::Logger& logger) {
  const std::string& stream = cfg.NATS.Stream;
  const std::string& name = cfg.NATS.Consumer;
  const int64_t ack_wait = cfg.Timeouts.AckWait.count();
  auto created_line = [&] {
    logger.Info(
        "Created JetStream consumer",
        {Field::String("consumer", name), Field::String("stream", stream),
         Field::String("subject", subject)});
  };

  // Creating over an existing durable would silently rewrite its editable
  // settings on this server version, so look it up first.
  ConsumerInfoPtr existing;
  jsErrCode jerr = jsErrCode(0);
  natsStatus s = LookUp(js, cfg, existing, jerr);
  if (s == NATS_OK) {
    const jsConsumerConfig* c = existing->Config;
    const int64_t want_ack_wait =
        ack_wait > 0 ? ack_wait : kServerDefaultAckWaitNs;
    if (SameAsCreated(c, name, want_ack_wait, subject)) created_line();
    return SettingsOf(c);
  }
  if (LookupOf(s, jerr) != Lookup::kConsumerGone) {
    return js.errors().FromStatus(s, jerr).Wrap("failed to create consumer");
  }

  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = name.c_str();
  cc.DeliverPolicy = js_DeliverAll;
  cc.AckPolicy = js_AckExplicit;
  if (ack_wait > 0) cc.AckWait = ack_wait;
  cc.MaxDeliver = kMaxDeliver;
  cc.FilterSubject = subject.c_str();
  cc.ReplayPolicy = js_ReplayInstant;
  jerr = jsErrCode(0);
  jsConsumerInfo* raw_ci = nullptr;
  s = js_AddConsumer(&raw_ci, js.ctx(), stream.c_str(), &cc, nullptr, &jerr);
  ConsumerInfoPtr created(raw_ci);
  if (s == NATS_OK) {
    created_line();
    return SettingsOf(created != nullptr ? created->Config : nullptr);
  }
  if (jerr != JSConsumerNameExistErr) {
    return js.errors().FromStatus(s, jerr).Wrap("failed to create consumer");
  }
  // Another instance made it between the lookup and this create: its
  // settings are the ones that apply.
  ConsumerInfoPtr made;
  s = LookUp(js, cfg, made, jerr);
  if (s != NATS_OK) {
    return js.errors().FromStatus(s, jerr).Wrap("failed to create consumer");
  }
  return SettingsOf(made->Config);
}

core::Result<SubscriptionPtr> BindPull(JetStream& js, const config::Config& cfg,
                                       const std::string& subject) {
  const std::string& name = cfg.NATS.Consumer;
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = cfg.NATS.Stream.c_str();
  so.Consumer = name.c_str();
  natsSubscription* raw_sub = nullptr;
  jsErrCode jerr = jsErrCode(0);
  // Bound to stream and consumer, the client only looks the consumer up:
  // it never creates one, and removing the subscription leaves it alone.
  natsStatus s = js_PullSubscribe(&raw_sub, js.ctx(), subject.c_str(),
                                  name.c_str(), nullptr, &so, &jerr);
  SubscriptionPtr sub(raw_sub);
  if (s != NATS_OK) return js.errors().FromStatus(s, jerr);
  return sub;
}

core::Result<Recreation> MakeAgainIfGone(JetStream& js,
                                         const config::Config& cfg,
                                         const std::string& subject,
                                         logging::Logger& logger,
                                         bool make_stream) {
  ConsumerInfoPtr ci;
  jsErrCode jerr = jsErrCode(0);
  const natsStatus s = LookUp(js, cfg, ci, jerr);
  Recreation out;
  switch (LookupOf(s, jerr)) {
    case Lookup::kPresent:
      out.outcome = Recreation::Outcome::kPresent;
      out.settings = SettingsOf(ci->Config);
      return out;
    case Lookup::kNoAnswer:
      out.outcome = Recreation::Outcome::kNoAnswer;
      return out;
    case Lookup::kRefused:
      return js.errors().FromStatus(s, jerr);
    case Lookup::kStreamGone:
      if (!make_stream) {
        out.outcome = Recreation::Outcome::kStreamGone;
        return out;
      }
      if (core::Status st = js.EnsureStream(cfg); !st) {
        return std::move(st).error().Wrap("failed to create stream");
      }
      logger.Warn("JetStream stream recreated",
                  {Field::String("stream", cfg.NATS.Stream),
                   Field::String("subject", subject)});
      break;
    case Lookup::kConsumerGone:
      break;
  }
  core::Result<DurableSettings> settings =
      EnsureDurable(js, cfg, subject, logger);
  if (!settings) return std::move(settings).error();
  core::Result<SubscriptionPtr> sub = BindPull(js, cfg, subject);
  if (!sub) {
    return std::move(sub).error().Wrap("failed to create pull subscription");
  }
  out.outcome = Recreation::Outcome::kRecreated;
  out.settings = *settings;
  out.sub = std::move(*sub);
  logger.Warn("JetStream consumer recreated",
              {Field::String("consumer", cfg.NATS.Consumer),
               Field::String("stream", cfg.NATS.Stream)});
  return out;
}

}  // namespace nats::consumer
