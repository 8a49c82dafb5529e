#include "internal/infra/nats/consumer.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/idle_work.h"
#include "internal/core/uuid.h"
#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/handles.h"

namespace nats {
namespace {

using logging::Field;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The ack wait the server gives a consumer that asks for none.
constexpr int64_t kServerDefaultAckWaitNs = 30'000'000'000;
// A fetch that times out sooner than this did not really wait (a late
// status of an earlier pull request ends the next one at once); pausing a
// little keeps such returns from turning the loop into a busy spin.
constexpr auto kMinTimeoutPeriod = 5ms;
// How long a stop waits for the negative acknowledgements to leave.
constexpr int kHandBackFlushMs = 1000;
// The body of a positive acknowledgement in the JetStream protocol.
constexpr const char* kAckBody = "+ACK";
// The namespace of the name-based identifiers given to telegrams whose
// "Nats-Msg-Id" is no UUID.
constexpr uuid_t kIdentifierNamespace = {0xcd, 0xff, 0xa1, 0xd7, 0xda, 0x6e,
                                         0x4d, 0x12, 0x89, 0xbe, 0xd3, 0x0b,
                                         0xed, 0xec, 0x8d, 0xc3};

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

// A version 5 UUID of `name` in the service's namespace: the same name
// gives the same identifier on every delivery and every instance.
std::string DerivedUuid(std::string_view name) {
  uuid_t out;
  uuid_generate_sha1(out, kIdentifierNamespace, name.data(), name.size());
  core::UuidBytes bytes;
  std::memcpy(bytes.data(), out, bytes.size());
  return core::FormatUuid(bytes);
}

// Defaults the server fills in for a pull consumer that sets neither.
constexpr int64_t kServerDefaultMaxAckPending = 1000;
constexpr int64_t kServerDefaultMaxWaiting = 512;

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

double RandomUnit() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// While batches are in flight the next fetch waits only this long for
// messages, so that an idle stream does not hold up finished batches. The
// client asks the server to end a pull request 10 ms before its own wait
// ends; below that margin the request has no end on the server, whose late
// deliveries then overrun the list the client fills (seen with 1 and 5 ms).
constexpr int64_t kInFlightFetchMs = 20;
// A wait for a batch in flight wakes at least this often to beat.
constexpr auto kInFlightBeat = 1s;

}  // namespace

struct Consumer::InFlight {
  MsgList list;
  std::vector<Delivery> deliveries;
  std::unique_ptr<adapter::BatchTicket> ticket;
  size_t bytes = 0;  // of the payloads
  SteadyClock::time_point fetched_at;
};

// Sending an acknowledgement is a write to the socket, about as costly as
// the rest of a telegram's work on the fetching thread; this thread takes
// it over for whole batches, in the order they are handed, and destroys
// them afterwards.
class Consumer::Acker {
 public:
  // At most this many batches wait for the thread; Hand blocks beyond.
  static constexpr size_t kMostWaiting = 4;

  explicit Acker(Consumer& c)
      : c_(c), thread_([this](std::stop_token stop) { Run(stop); }) {}
  // Acknowledges what was handed first.
  ~Acker() { Drain(); }
  Acker(const Acker&) = delete;
  Acker& operator=(const Acker&) = delete;

  void Hand(std::unique_ptr<InFlight> f) {
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return waiting_.size() < kMostWaiting; });
      waiting_.push_back(std::move(f));
    }
    handed_.notify_one();
  }

  // Returns once every batch handed is acknowledged and destroyed, and the
  // acknowledgements have reached the server when they went on a
  // connection of their own, so that those sent later on the consumer's
  // do not overtake them.
  void Drain() {
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return waiting_.empty() && !busy_; });
      if (!unflushed_) return;
      unflushed_ = false;
    }
    (void)natsConnection_FlushTimeout(c_.options_.batch_acks_via->connection(),
                                      kHandBackFlushMs);
  }

 private:
  void Run(std::stop_token stop) {
    for (;;) {
      std::unique_ptr<InFlight> f;
      {
        std::unique_lock lock(mu_);
        if (!handed_.wait(lock, stop, [&] { return !waiting_.empty(); })) {
          return;
        }
        f = std::move(waiting_.front());
        waiting_.pop_front();
        busy_ = true;
      }
      for (const Delivery& d : f->deliveries) c_.ackSettled(d.msg);
      f.reset();
      {
        std::lock_guard lock(mu_);
        busy_ = false;
        unflushed_ = c_.options_.batch_acks_via != nullptr;
      }
      room_.notify_all();
    }
  }

  Consumer& c_;
  std::mutex mu_;
  std::condition_variable_any handed_;  // wakes on a stop too
  std::condition_variable room_;
  std::deque<std::unique_ptr<InFlight>> waiting_;
  bool busy_ = false;
  bool unflushed_ = false;  // acknowledgements sent on the other connection
  std::jthread thread_;     // last: stopped and joined first
};

Consumer::Consumer(JetStream& js, adapter::MessageHandler& handler,
                   const config::Config& cfg, logging::Logger& logger,
                   ConsumerOptions options, const DeadLetter* dead_letter)
    : js_(js),
      handler_(handler),
      cfg_(cfg),
      logger_(logger),
      subject_(TelegramSubject(cfg)),
      consumerName_(cfg.NATS.Consumer),
      options_(std::move(options)),
      dead_letter_(dead_letter) {}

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
    if (c != nullptr) {
      max_deliver_ = c->MaxDeliver > 0 ? c->MaxDeliver : 0;
      ack_wait_ = std::chrono::nanoseconds(
          c->AckWait > 0 ? c->AckWait : kServerDefaultAckWaitNs);
    }
    if (SameAsCreated(c, consumerName_, want_ack_wait, subject_)) {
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
  max_deliver_ = kMaxDeliver;
  ack_wait_ = std::chrono::nanoseconds(created->Config != nullptr &&
                                               created->Config->AckWait > 0
                                           ? created->Config->AckWait
                                           : kServerDefaultAckWaitNs);
  logger_.Info(
      "Created JetStream consumer",
      {Field::String("consumer", consumerName_),
       Field::String("stream", stream), Field::String("subject", subject_)});
  return core::Ok();
}

core::Result<std::unique_ptr<Consumer>> ProvideConsumer(
    JetStream& js, adapter::MessageHandler& handler, const config::Config& cfg,
    logging::Logger& logger, ConsumerOptions options,
    const DeadLetter* dead_letter) {
  std::unique_ptr<Consumer> c(
      new Consumer(js, handler, cfg, logger, std::move(options), dead_letter));
  if (core::Status st = c->ensureConsumer(); !st) {
    return std::move(st.error()).Wrap("failed to ensure consumer");
  }
  return c;
}

core::Result<SubscriptionPtr> Consumer::subscribe() {
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = cfg_.NATS.Stream.c_str();
  so.Consumer = consumerName_.c_str();
  natsSubscription* raw_sub = nullptr;
  jsErrCode jerr = jsErrCode(0);
  // Bound to stream and consumer, the client only looks the consumer up:
  // it never creates one, and removing the subscription leaves it alone.
  natsStatus s = js_PullSubscribe(&raw_sub, js_.ctx(), subject_.c_str(),
                                  consumerName_.c_str(), nullptr, &so, &jerr);
  SubscriptionPtr sub(raw_sub);
  if (s != NATS_OK) return js_.errors().FromStatus(s, jerr);
  return sub;
}

bool Consumer::connectionClosed() const {
  return natsConnection_IsClosed(js_.connection());
}

core::Error Consumer::closedError() const {
  return js_.errors().FromStatus(NATS_CONNECTION_CLOSED);
}

core::Status Consumer::Start(std::stop_token stop) {
  const std::string& stream = cfg_.NATS.Stream;
  core::Result<SubscriptionPtr> first = subscribe();
  if (!first) {
    return std::move(first).error().Wrap("failed to create pull subscription");
  }
  SubscriptionPtr sub = std::move(*first);

  logger_.Info("Started consuming messages",
               {Field::String("subject", subject_),
                Field::String("consumer", consumerName_),
                Field::String("stream", stream)});
  if (options_.observer) options_.observer->Bound();

  const int batch = static_cast<int>(std::clamp<int64_t>(
      cfg_.App.BatchSize, 1, std::numeric_limits<int>::max()));
  // The client takes whole milliseconds and refuses a wait of none.
  const int64_t wait_ms = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(
             cfg_.App.BatchTimeout)
             .count());
  last_sign_of_consumer_ = SteadyClock::now();
  last_lookup_ = SteadyClock::time_point::min();

  if (options_.batch_handler != nullptr &&
      runWindow(stop, sub, batch, wait_ms) == BatchEnd::kClosed) {
    return closedError();
  }
  while (!stop.stop_requested()) {
    // Declared after `sub`: messages must be destroyed before it.
    MsgList list;
    if (options_.observer) options_.observer->Beat();
    jsErrCode jerr = jsErrCode(0);
    const auto began = SteadyClock::now();
    natsStatus s =
        natsSubscription_Fetch(list.get(), sub.get(), batch, wait_ms, &jerr);
    if (s == NATS_OK) {
      last_sign_of_consumer_ = SteadyClock::now();
      in_progress_due_ = began + InProgressPeriod(options_, ack_wait_);
      BatchEnd end = handleBatch(
          stop, std::span<natsMsg* const>(list.get()->Msgs, list.size()));
      // The batch's messages go with `list`: their acknowledgements leave
      // now, before the next pull request.
      flushAcks();
      if (end == BatchEnd::kClosed) return closedError();
      continue;
    }
    if (connectionClosed()) return closedError();
    if (s != NATS_TIMEOUT) {
      core::Error err = js_.errors().FromStatus(s, jerr);
      logger_.Error("Failed to fetch messages", {Field::Err("error", err)});
    }
    restAfterEmptyFetch(stop, s == NATS_TIMEOUT, began, sub);
  }

  const core::Error cancelled = Cancelled();
  logger_.Info("Stopping consumer", {Field::Err("error", cancelled)});
  (void)natsSubscription_Unsubscribe(sub.get());
  return cancelled;
}

void Consumer::restAfterEmptyFetch(std::stop_token stop, bool timed_out,
                                   SteadyClock::time_point began,
                                   SubscriptionPtr& sub) {
  if (timed_out) {
    const auto took = SteadyClock::now() - began;
    if (took < kMinTimeoutPeriod) Pause(stop, kMinTimeoutPeriod - took);
    if (SteadyClock::now() - last_sign_of_consumer_ >=
        options_.idle_before_lookup) {
      recreateIfGone(sub);
    }
    return;
  }
  recreateIfGone(sub);
  Pause(stop, options_.fetch_error_pause);
}

void Consumer::recreateIfGone(SubscriptionPtr& sub) {
  const auto now = SteadyClock::now();
  if (last_lookup_ != SteadyClock::time_point::min() &&
      now - last_lookup_ < options_.lookup_every) {
    return;
  }
  last_lookup_ = now;
  const std::string& stream = cfg_.NATS.Stream;
  jsConsumerInfo* raw_ci = nullptr;
  jsErrCode jerr = jsErrCode(0);
  natsStatus s = js_GetConsumerInfo(&raw_ci, js_.ctx(), stream.c_str(),
                                    consumerName_.c_str(), nullptr, &jerr);
  ConsumerInfoPtr ci(raw_ci);
  if (s == NATS_OK) {
    last_sign_of_consumer_ = now;
    return;
  }
  // Only an answer that it is gone; a server that does not answer is an
  // outage, which the client rides out by reconnecting.
  if (s != NATS_NOT_FOUND) return;
  if (jerr == JSStreamNotFoundErr) {
    if (core::Status st = js_.EnsureStream(cfg_); !st) return;
  }
  if (core::Status st = ensureConsumer(); !st) return;
  core::Result<SubscriptionPtr> fresh = subscribe();
  if (!fresh) return;
  // No message of the old subscription is in hand here: the batch was
  // settled before the next fetch.
  sub = std::move(*fresh);
  if (options_.observer) options_.observer->Bound();
  last_sign_of_consumer_ = SteadyClock::now();
  logger_.Warn("JetStream consumer recreated",
               {Field::String("consumer", consumerName_),
                Field::String("stream", stream)});
}

Consumer::BatchEnd Consumer::handleBatch(std::stop_token stop,
                                         std::span<natsMsg* const> batch) {
  for (size_t i = 0; i < batch.size(); ++i) {
    std::span<natsMsg* const> in_hand = batch.subspan(i);
    if (stop.stop_requested()) {
      handBack(in_hand);
      return BatchEnd::kStopped;
    }
    const Delivery d = describe(in_hand.front());
    if (options_.observer) options_.observer->Received();
    if (BatchEnd end = handleMessage(stop, d, in_hand);
        end != BatchEnd::kDone) {
      if (end == BatchEnd::kStopped) handBack(in_hand);
      return end;
    }
  }
  return BatchEnd::kDone;
}

Consumer::BatchEnd Consumer::runWindow(std::stop_token stop,
                                       SubscriptionPtr& sub, int batch,
                                       int64_t wait_ms) {
  const size_t most =
      static_cast<size_t>(std::max(1, options_.batch_handler->MaxInFlight()));
  const auto period = InProgressPeriod(options_, ack_wait_);
  Window window;
  // Declared after `window`: gone first, once it has acknowledged what it
  // was handed.
  Acker acker(*this);
  size_t bytes = 0;
  BatchEnd end = BatchEnd::kDone;
  auto settle = [&] {
    const size_t oldest_bytes = window.front()->bytes;
    end = settleOldest(stop, window, acker);
    if (end != BatchEnd::kDone) return;
    bytes -= oldest_bytes;
    window.pop_front();
    // The oldest message in hand tells when the next report is due.
    if (!window.empty()) {
      in_progress_due_ =
          std::max(in_progress_due_, window.front()->fetched_at + period);
    }
  };

  while (end == BatchEnd::kDone && !stop.stop_requested()) {
    if (options_.observer) options_.observer->Beat();
    // Finished batches first, so that their messages are acknowledged
    // before the next fetch.
    while (end == BatchEnd::kDone && !window.empty() &&
           window.front()->ticket->WaitDone(stop, SteadyClock::now())) {
      settle();
    }
    if (end != BatchEnd::kDone) break;

    if (window.size() < most && bytes < kMaxBytesInFlight) {
      auto f = std::make_unique<InFlight>();
      jsErrCode jerr = jsErrCode(0);
      const auto began = SteadyClock::now();
      natsStatus s = natsSubscription_Fetch(
          f->list.get(), sub.get(), batch,
          window.empty() ? wait_ms : kInFlightFetchMs, &jerr);
      if (s == NATS_OK) {
        last_sign_of_consumer_ = SteadyClock::now();
        f->fetched_at = began;
        if (window.empty()) in_progress_due_ = began + period;
        beginBatch(stop, *f);
        bytes += f->bytes;
        window.push_back(std::move(f));
        continue;
      }
      if (connectionClosed()) return BatchEnd::kClosed;
      if (s != NATS_TIMEOUT) {
        core::Error err = js_.errors().FromStatus(s, jerr);
        logger_.Error("Failed to fetch messages", {Field::Err("error", err)});
      }
      if (window.empty()) {
        // No message of the subscription is left in hand when it is made
        // again.
        acker.Drain();
        restAfterEmptyFetch(stop, s == NATS_TIMEOUT, began, sub);
        continue;
      }
    }
    // The window is full, or nothing new came: wait for the oldest batch.
    settle();
  }
  // The acknowledgements leave before the rest is handed back.
  acker.Drain();
  if (end == BatchEnd::kClosed) return end;
  // Settled messages among them ignore the negative acknowledgement.
  handBack(MessagesOf(window));
  return BatchEnd::kStopped;
}

void Consumer::beginBatch(std::stop_token stop, InFlight& f) {
  const int n = f.list.size();
  f.deliveries.reserve(n);
  for (int i = 0; i < n; ++i) {
    f.deliveries.push_back(describe(f.list[i]));
    if (options_.observer) options_.observer->Received();
  }
  std::vector<adapter::BatchItem> items;
  items.reserve(n);
  for (const Delivery& d : f.deliveries) {
    const auto size = static_cast<size_t>(natsMsg_GetDataLength(d.msg));
    f.bytes += size;
    items.push_back({std::string_view(natsMsg_GetData(d.msg), size), d.msg_id});
  }
  if (options_.observer) options_.observer->Beat();
  f.ticket = options_.batch_handler->Begin(stop, items);
}

template <typename Ready>
Consumer::BatchEnd Consumer::awaitBatch(std::stop_token stop,
                                        const Window& window, Ready ready) {
  for (;;) {
    if (ready(std::min(in_progress_due_, SteadyClock::now() + kInFlightBeat))) {
      return BatchEnd::kDone;
    }
    if (stop.stop_requested()) return BatchEnd::kStopped;
    if (connectionClosed()) return BatchEnd::kClosed;
    if (SteadyClock::now() >= in_progress_due_) {
      reportInProgress(MessagesOf(window));
    }
    if (options_.observer) options_.observer->Beat();
  }
}

Consumer::BatchEnd Consumer::settleOldest(std::stop_token stop, Window& window,
                                          Acker& acker) {
  InFlight& f = *window.front();
  if (BatchEnd end = awaitBatch(stop, window,
                                [&](SteadyClock::time_point until) {
                                  return f.ticket->WaitDone(stop, until);
                                });
      end != BatchEnd::kDone) {
    return end;
  }
  std::vector<adapter::BatchOutcome> outcomes = f.ticket->Outcomes();
  if (outcomes.size() == f.deliveries.size() &&
      std::all_of(outcomes.begin(), outcomes.end(),
                  [](auto o) { return o == adapter::BatchOutcome::kDone; })) {
    acker.Hand(std::move(window.front()));
    return BatchEnd::kDone;
  }
  // What was handed earlier is acknowledged before this batch's messages.
  acker.Drain();

  // Settled messages first; the rest keep their fetch order.
  std::vector<const Delivery*> rest;
  for (size_t i = 0; i < f.deliveries.size(); ++i) {
    if (i < outcomes.size() && outcomes[i] == adapter::BatchOutcome::kDone) {
      ack(f.deliveries[i]);
    } else {
      rest.push_back(&f.deliveries[i]);
    }
  }
  if (rest.empty()) return BatchEnd::kDone;

  // The stores of the later batches are over first: the single path then
  // never waits behind them for a pool connection, and during an outage
  // they have failed as well instead of retrying beside the held message.
  for (size_t k = 1; k < window.size(); ++k) {
    adapter::BatchTicket& later = *window[k]->ticket;
    if (BatchEnd end = awaitBatch(stop, window,
                                  [&](SteadyClock::time_point until) {
                                    return later.WaitStored(stop, until);
                                  });
        end != BatchEnd::kDone) {
      return end;
    }
  }
  // A held message keeps the rest of its batch and every later batch in
  // progress.
  std::vector<natsMsg*> in_hand;
  in_hand.reserve(rest.size());
  for (const Delivery* d : rest) in_hand.push_back(d->msg);
  std::vector<natsMsg*> later = MessagesOf(window, 1);
  in_hand.insert(in_hand.end(), later.begin(), later.end());
  const std::span<natsMsg* const> held(in_hand);
  BatchEnd end = BatchEnd::kDone;
  for (size_t i = 0; i < rest.size() && end == BatchEnd::kDone; ++i) {
    end = stop.stop_requested()
              ? BatchEnd::kStopped
              : handleMessage(stop, *rest[i], held.subspan(i));
  }
  // The single path keeps its acknowledgements for the next fetch of the
  // sequential loop; the window fetches on its own, so they leave now.
  flushAcks();
  return end;
}

std::vector<natsMsg*> Consumer::MessagesOf(const Window& window, size_t from) {
  std::vector<natsMsg*> out;
  for (size_t k = from; k < window.size(); ++k) {
    const MsgList& list = window[k]->list;
    for (int i = 0; i < list.size(); ++i) out.push_back(list[i]);
  }
  return out;
}

Consumer::BatchEnd Consumer::handleMessage(std::stop_token stop,
                                           const Delivery& d,
                                           std::span<natsMsg* const> in_hand) {
  if (!acks_due_.empty() &&
      SteadyClock::now() - acks_due_since_ >= options_.ack_hold_limit) {
    flushAcks();
  }
  for (int attempt = 0;; ++attempt) {
    if (SteadyClock::now() >= in_progress_due_) reportInProgress(in_hand);
    if (options_.observer) options_.observer->Beat();
    postIdleWork(attempt == 0 && in_hand.size() > 1 ? in_hand[1] : nullptr);
    core::Status st = processMessage(stop, d);
    // A parse ahead that found no wait to run in runs now.
    core::RunIdleWork();
    if (st) {
      endOutage();
      ackLater(d);
      return BatchEnd::kDone;
    }
    // The telegrams done before this one are not kept waiting by its
    // failure, however long it is held.
    flushAcks();
    const core::Error& err = st.error();
    if (stop.stop_requested()) return BatchEnd::kStopped;
    if (err.failure() == core::Failure::kTransient) {
      if (connectionClosed()) return BatchEnd::kClosed;
      beginOutage(d, err);
      if (!holdBeforeRetry(stop, in_hand, attempt)) {
        return connectionClosed() ? BatchEnd::kClosed : BatchEnd::kStopped;
      }
      continue;
    }
    endOutage();
    logger_.Error(
        "Failed to process message",
        {Field::String("subject", d.subject), Field::Err("error", err)});
    const bool last =
        max_deliver_ > 0 && d.delivered >= static_cast<uint64_t>(max_deliver_);
    if (err.failure() == core::Failure::kPermanent || last) {
      giveUp(d, err);
    } else {
      nakWithDelay(d);
    }
    return BatchEnd::kDone;
  }
}

Consumer::Delivery Consumer::describe(natsMsg* msg) {
  Delivery d;
  d.msg = msg;
  const char* subject = natsMsg_GetSubject(msg);
  d.subject = subject != nullptr ? subject : "";
  jsMsgMetaData* raw_meta = nullptr;
  const bool has_meta = natsMsg_GetMetaData(&raw_meta, msg) == NATS_OK;
  MsgMetaDataPtr meta(raw_meta);
  if (has_meta) {
    d.stream_seq = meta->Sequence.Stream;
    d.delivered = meta->NumDelivered;
  }

  const char* value = nullptr;
  std::string header;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &value) == NATS_OK &&
      value != nullptr) {
    header = value;
  }
  if (!header.empty() && core::ParseUuid(header)) {
    d.msg_id = std::move(header);
    return d;
  }
  // A stable identifier keeps the store's insert idempotent across
  // redeliveries; the header's text or the message's place in the stream
  // both stay the same.
  std::string name = header;
  std::string shown = header;
  if (name.empty() && has_meta) {
    name = (meta->Stream != nullptr ? std::string(meta->Stream) : "") + ":" +
           std::to_string(d.stream_seq);
  }
  if (shown.empty()) {
    const char* reply = natsMsg_GetReply(msg);
    shown = reply != nullptr ? reply : "";
  }
  if (name.empty()) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    name =
        "msg-" +
        std::to_string(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }
  d.msg_id = DerivedUuid(name);
  logger_.Warn(
      "Message identifier is no UUID, derived one",
      {Field::String("msg_id", shown), Field::String("uuid", d.msg_id)});
  return d;
}

core::Status Consumer::processMessage(std::stop_token stop, const Delivery& d) {
  std::string_view data(natsMsg_GetData(d.msg),
                        static_cast<size_t>(natsMsg_GetDataLength(d.msg)));
  logger_.Debug(
      "Processing message",
      {Field::String("subject", d.subject), Field::String("msg_id", d.msg_id),
       Field::Int("data_size", static_cast<int64_t>(data.size()))});

  if (core::Status st = handler_.Handle(std::move(stop), data, d.msg_id); !st) {
    return std::move(st.error()).Wrap("processor error");
  }
  return core::Ok();
}

void Consumer::ack(const Delivery& d) { ackMsg(d.msg); }

void Consumer::ackMsg(natsMsg* msg) {
  const auto began = SteadyClock::now();
  // No options: with a request wait the ack would become a round trip.
  if (natsStatus s = natsMsg_Ack(msg, nullptr); s != NATS_OK) {
    core::Error err = js_.errors().FromStatus(s);
    logger_.Error("Failed to ACK message", {Field::Err("error", err)});
  } else if (options_.observer) {
    options_.observer->Acked(SteadyClock::now() - began);
  }
}

void Consumer::ackSettled(natsMsg* msg) {
  const JetStream* via = options_.batch_acks_via;
  const char* reply = natsMsg_GetReply(msg);
  if (via == nullptr || reply == nullptr || reply[0] == '\0') {
    ackMsg(msg);
    return;
  }
  const auto began = SteadyClock::now();
  // What the client's own acknowledgement sends to the message's reply
  // subject.
  if (natsStatus s =
          natsConnection_PublishString(via->connection(), reply, kAckBody);
      s != NATS_OK) {
    core::Error err = via->errors().FromStatus(s);
    logger_.Error("Failed to ACK message", {Field::Err("error", err)});
  } else if (options_.observer) {
    options_.observer->Acked(SteadyClock::now() - began);
  }
}

void Consumer::ackLater(const Delivery& d) {
  if (acks_due_.empty()) acks_due_since_ = SteadyClock::now();
  acks_due_.push_back(d.msg);
}

void Consumer::flushAcks() {
  for (natsMsg* msg : acks_due_) ackMsg(msg);
  acks_due_.clear();
}

void Consumer::postIdleWork(natsMsg* next) {
  if (next == nullptr || !options_.parse_ahead) return;
  ahead_ = std::string_view(natsMsg_GetData(next),
                            static_cast<size_t>(natsMsg_GetDataLength(next)));
  (void)core::PostIdleWork(
      [](void* self) {
        auto* c = static_cast<Consumer*>(self);
        const std::string_view payload = c->ahead_;
        c->ahead_ = {};
        if (!payload.empty()) c->options_.parse_ahead(payload);
      },
      this);
}

void Consumer::nakWithDelay(const Delivery& d) {
  natsStatus s =
      natsMsg_NakWithDelay(d.msg, nakDelay(d.delivered).count(), nullptr);
  if (s != NATS_OK) {
    core::Error err = js_.errors().FromStatus(s);
    logger_.Error("Failed to NAK message", {Field::Err("error", err)});
  } else if (options_.observer) {
    options_.observer->Nacked();
  }
}

void Consumer::handBack(std::span<natsMsg* const> msgs) {
  flushAcks();
  // Without delay, so that another instance, or this one after a restart,
  // takes them at once instead of after the ack wait.
  for (natsMsg* msg : msgs) {
    if (natsStatus s = natsMsg_Nak(msg, nullptr); s != NATS_OK) {
      core::Error err = js_.errors().FromStatus(s);
      logger_.Error("Failed to NAK message", {Field::Err("error", err)});
    }
  }
  if (!msgs.empty()) {
    (void)natsConnection_FlushTimeout(js_.connection(), kHandBackFlushMs);
  }
}

void Consumer::reportInProgress(std::span<natsMsg* const> in_hand) {
  for (natsMsg* msg : in_hand) (void)natsMsg_InProgress(msg, nullptr);
  in_progress_due_ = SteadyClock::now() + InProgressPeriod(options_, ack_wait_);
}

bool Consumer::holdBeforeRetry(std::stop_token stop,
                               std::span<natsMsg* const> in_hand, int attempt) {
  const auto until =
      SteadyClock::now() + HoldDelay(options_, attempt, RandomUnit());
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (SteadyClock::now() < until) {
    if (SteadyClock::now() >= in_progress_due_) reportInProgress(in_hand);
    if (options_.observer) options_.observer->Beat();
    cv.wait_until(lock, stop, std::min(until, in_progress_due_),
                  [] { return false; });
    if (stop.stop_requested() || connectionClosed()) return false;
  }
  return true;
}

void Consumer::giveUp(const Delivery& d, const core::Error& err) {
  if (dead_letter_ == nullptr) {
    dropMessage(d, err);
    return;
  }
  core::Status st =
      dead_letter_->Publish(d.msg, d.msg_id, err, d.stream_seq, d.delivered);
  if (!st) {
    // Kept on the stream: redelivered after the delay, nothing is lost.
    logger_.Error(
        "Failed to process message",
        {Field::String("subject", d.subject), Field::Err("error", st.error())});
    nakWithDelay(d);
    return;
  }
  if (natsStatus s = natsMsg_Term(d.msg, nullptr); s != NATS_OK) {
    core::Error term_err = js_.errors().FromStatus(s);
    logger_.Error("Failed to ACK message", {Field::Err("error", term_err)});
  }
  if (options_.observer) options_.observer->DeadLettered();
  logger_.Error("Message dead-lettered",
                {Field::String("msg_id", d.msg_id),
                 Field::Int("stream_seq", static_cast<int64_t>(d.stream_seq)),
                 Field::Err("error", err),
                 Field::String("topic", dead_letter_->topic())});
}

void Consumer::dropMessage(const Delivery& d, const core::Error& err) {
  logger_.Error("Message dropped after max deliveries",
                {Field::String("msg_id", d.msg_id),
                 Field::Int("stream_seq", static_cast<int64_t>(d.stream_seq)),
                 Field::Err("error", err)});
  // A permanent failure skips the deliveries left; on the last delivery the
  // server gives the message up by itself.
  const bool last =
      max_deliver_ > 0 && d.delivered >= static_cast<uint64_t>(max_deliver_);
  natsStatus s =
      last ? natsMsg_NakWithDelay(d.msg, nakDelay(d.delivered).count(), nullptr)
           : natsMsg_Term(d.msg, nullptr);
  if (s != NATS_OK) {
    core::Error nak_err = js_.errors().FromStatus(s);
    logger_.Error("Failed to NAK message", {Field::Err("error", nak_err)});
  } else if (options_.observer) {
    options_.observer->Dropped();
  }
}

void Consumer::beginOutage(const Delivery& d, const core::Error& err) {
  if (in_outage_) return;
  in_outage_ = true;
  outage_dependency_ = std::string(err.dependency());
  outage_since_ = SteadyClock::now();
  logger_.Warn("Dependency unavailable, holding message",
               {Field::String("dependency", outage_dependency_),
                Field::String("msg_id", d.msg_id), Field::Err("error", err)});
}

void Consumer::endOutage() {
  if (!in_outage_) return;
  in_outage_ = false;
  const auto lasted = SteadyClock::now() - outage_since_;
  logger_.Info(
      "Dependency available again",
      {Field::String("dependency", outage_dependency_),
       Field::Int(
           "outage_seconds",
           std::chrono::duration_cast<std::chrono::seconds>(lasted).count())});
}

std::chrono::milliseconds Consumer::nakDelay(uint64_t delivered) const {
  if (options_.nak_delays.empty()) return 0ms;
  size_t i = std::min<uint64_t>(delivered == 0 ? 0 : delivered - 1,
                                options_.nak_delays.size() - 1);
  return options_.nak_delays[i];
}

}  // namespace nats
