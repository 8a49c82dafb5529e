#include "internal/infra/nats/consumer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include "internal/infra/nats/handles.h"

namespace nats {
namespace {

using logging::Field;
using namespace std::chrono_literals;

// The ack wait the server gives a consumer that asks for none.
constexpr int64_t kServerDefaultAckWaitNs = 30'000'000'000;
// A fetch that times out sooner than this did not really wait (a late
// status of an earlier pull request ends the next one at once); pausing a
// little keeps such returns from turning the loop into a busy spin.
constexpr auto kMinTimeoutPeriod = 5ms;

bool Same(const char* a, const std::string& b) {
  return (a == nullptr ? std::string_view() : std::string_view(a)) == b;
}

// Sleeps for `d` or until a stop is requested.
void Pause(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
}

core::Error Cancelled() {
  return core::Error(core::Code::kCancelled, "context canceled");
}

}  // namespace

Consumer::Consumer(JetStream& js, app::MessageProcessor& processor,
                   const config::Config& cfg, logging::Logger& logger,
                   ConsumerOptions options)
    : js_(js),
      processor_(processor),
      cfg_(cfg),
      logger_(logger),
      subject_(TelegramSubject(cfg)),
      consumerName_(cfg.NATS.Consumer),
      options_(std::move(options)) {}

core::Status Consumer::ensureConsumer() {
  const std::string& stream = cfg_.NATS.Stream;
  const int64_t ack_wait = cfg_.Timeouts.AckWait.count();

  // Creating over an existing durable would silently rewrite its editable
  // settings on this server version, so look it up first.
  jsConsumerInfo* raw_ci = nullptr;
  jsErrCode jerr = jsErrCode(0);
  natsStatus s = js_GetConsumerInfo(&raw_ci, js_.ctx(), stream.c_str(),
                                    consumerName_.c_str(), nullptr, &jerr);
  ConsumerInfoPtr existing(raw_ci);
  if (s == NATS_OK) {
    const jsConsumerConfig* c = existing->Config;
    const int64_t want_ack_wait =
        ack_wait > 0 ? ack_wait : kServerDefaultAckWaitNs;
    const bool same =
        c != nullptr && Same(c->Durable, consumerName_) &&
        c->DeliverPolicy == js_DeliverAll && c->AckPolicy == js_AckExplicit &&
        c->AckWait == want_ack_wait && c->MaxDeliver == kMaxDeliver &&
        Same(c->FilterSubject, subject_) &&
        c->ReplayPolicy == js_ReplayInstant && Same(c->DeliverSubject, "");
    if (same) {
      logger_.Info("Created JetStream consumer",
                   {Field::String("consumer", consumerName_),
                    Field::String("stream", stream),
                    Field::String("subject", subject_)});
    }
    return core::Ok();
  }
  if (s != NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) {
    return js_.errors().FromStatus(s, jerr).Wrap("failed to create consumer");
  }

  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = consumerName_.c_str();
  cc.DeliverPolicy = js_DeliverAll;
  cc.AckPolicy = js_AckExplicit;
  if (ack_wait > 0) cc.AckWait = ack_wait;
  cc.MaxDeliver = kMaxDeliver;
  cc.FilterSubject = subject_.c_str();
  cc.ReplayPolicy = js_ReplayInstant;
  jerr = jsErrCode(0);
  s = js_AddConsumer(&raw_ci, js_.ctx(), stream.c_str(), &cc, nullptr, &jerr);
  ConsumerInfoPtr created(raw_ci);
  if (s != NATS_OK) {
    if (jerr == JSConsumerNameExistErr) return core::Ok();
    return js_.errors().FromStatus(s, jerr).Wrap("failed to create consumer");
  }
  logger_.Info(
      "Created JetStream consumer",
      {Field::String("consumer", consumerName_),
       Field::String("stream", stream), Field::String("subject", subject_)});
  return core::Ok();
}

core::Result<std::unique_ptr<Consumer>> ProvideConsumer(
    JetStream& js, app::MessageProcessor& processor, const config::Config& cfg,
    logging::Logger& logger, ConsumerOptions options) {
  std::unique_ptr<Consumer> c(
      new Consumer(js, processor, cfg, logger, std::move(options)));
  if (core::Status st = c->ensureConsumer(); !st) {
    return std::move(st.error()).Wrap("failed to ensure consumer");
  }
  return c;
}

core::Status Consumer::Start(std::stop_token stop) {
  const std::string& stream = cfg_.NATS.Stream;
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Consumer = consumerName_.c_str();
  natsSubscription* raw_sub = nullptr;
  jsErrCode jerr = jsErrCode(0);
  // Bound to stream and consumer, the client only looks the consumer up:
  // it never creates one, and removing the subscription leaves it alone.
  natsStatus s = js_PullSubscribe(&raw_sub, js_.ctx(), subject_.c_str(),
                                  consumerName_.c_str(), nullptr, &so, &jerr);
  SubscriptionPtr sub(raw_sub);
  if (s != NATS_OK) {
    return js_.errors().FromStatus(s, jerr).Wrap(
        "failed to create pull subscription");
  }

  logger_.Info("Started consuming messages",
               {Field::String("subject", subject_),
                Field::String("consumer", consumerName_),
                Field::String("stream", stream)});
  app::ConsumerObserver* const observer = options_.observer;
  if (observer) observer->Bound();

  const int batch = static_cast<int>(std::clamp<int64_t>(
      cfg_.App.BatchSize, 1, std::numeric_limits<int>::max()));
  const int64_t wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              cfg_.App.BatchTimeout)
                              .count();

  while (!stop.stop_requested()) {
    // Declared after `sub`: messages must be destroyed before it.
    MsgList list;
    if (observer) observer->Beat();
    jerr = jsErrCode(0);
    const auto began = std::chrono::steady_clock::now();
    s = natsSubscription_Fetch(list.get(), sub.get(), batch, wait_ms, &jerr);
    if (s == NATS_TIMEOUT) {
      auto took = std::chrono::steady_clock::now() - began;
      if (took < kMinTimeoutPeriod) Pause(stop, kMinTimeoutPeriod - took);
      continue;
    }
    if (s != NATS_OK) {
      core::Error err = js_.errors().FromStatus(s, jerr);
      logger_.Error("Failed to fetch messages", {Field::Err("error", err)});
      Pause(stop, options_.fetch_error_pause);
      continue;
    }
    for (int i = 0; i < list.size(); ++i) settle(stop, list[i]);
  }

  const core::Error cancelled = Cancelled();
  logger_.Info("Stopping consumer", {Field::Err("error", cancelled)});
  (void)natsSubscription_Unsubscribe(sub.get());
  return cancelled;
}

void Consumer::settle(std::stop_token stop, natsMsg* msg) {
  app::ConsumerObserver* const observer = options_.observer;
  if (observer) {
    observer->Beat();
    observer->Received();
  }
  std::string msg_id;
  core::Status st = processMessage(stop, msg, msg_id);
  if (st) {
    const auto ack_began = std::chrono::steady_clock::now();
    // No options: with a request wait the ack would become a round trip.
    if (natsStatus s = natsMsg_Ack(msg, nullptr); s != NATS_OK) {
      core::Error err = js_.errors().FromStatus(s);
      logger_.Error("Failed to ACK message", {Field::Err("error", err)});
    } else if (observer) {
      observer->Acked(std::chrono::steady_clock::now() - ack_began);
    }
    return;
  }

  const char* subject = natsMsg_GetSubject(msg);
  logger_.Error("Failed to process message",
                {Field::String("subject", subject ? subject : ""),
                 Field::Err("error", st.error())});

  uint64_t delivered = 1;
  jsMsgMetaData* raw_meta = nullptr;
  if (natsMsg_GetMetaData(&raw_meta, msg) == NATS_OK) {
    MsgMetaDataPtr meta(raw_meta);
    delivered = meta->NumDelivered;
    if (delivered >= static_cast<uint64_t>(kMaxDeliver)) {
      logger_.Error("Message dropped after max deliveries",
                    {Field::String("msg_id", msg_id),
                     Field::Int("stream_seq",
                                static_cast<int64_t>(meta->Sequence.Stream)),
                     Field::Err("error", st.error())});
    }
  }
  natsStatus s =
      natsMsg_NakWithDelay(msg, nakDelay(delivered).count(), nullptr);
  if (s != NATS_OK) {
    core::Error err = js_.errors().FromStatus(s);
    logger_.Error("Failed to NAK message", {Field::Err("error", err)});
  } else if (observer) {
    observer->Nacked(delivered >= static_cast<uint64_t>(kMaxDeliver));
  }
}

std::chrono::milliseconds Consumer::nakDelay(uint64_t delivered) const {
  if (options_.nak_delays.empty()) return 0ms;
  size_t i = std::min<uint64_t>(delivered == 0 ? 0 : delivered - 1,
                                options_.nak_delays.size() - 1);
  return options_.nak_delays[i];
}

core::Status Consumer::processMessage(std::stop_token stop, natsMsg* msg,
                                      std::string& msg_id) {
  const char* value = nullptr;
  const char* reply = natsMsg_GetReply(msg);
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &value) == NATS_OK &&
      value != nullptr && *value != '\0') {
    msg_id = value;
  } else if (reply != nullptr && *reply != '\0') {
    msg_id = reply;
  } else {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    msg_id =
        "msg-" +
        std::to_string(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }

  const char* subject = natsMsg_GetSubject(msg);
  std::string_view data(natsMsg_GetData(msg),
                        static_cast<size_t>(natsMsg_GetDataLength(msg)));
  logger_.Debug("Processing message",
                {Field::String("subject", subject ? subject : ""),
                 Field::String("msg_id", msg_id),
                 Field::Int("data_size", static_cast<int64_t>(data.size()))});

  if (core::Status st = processor_.Handle(std::move(stop), data, msg_id); !st) {
    return std::move(st.error()).Wrap("processor error");
  }
  return core::Ok();
}

}  // namespace nats
