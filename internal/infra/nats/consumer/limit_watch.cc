/*
 * Turns the server's advisories about messages past their delivery limit into the messages
 * themselves. Create joins a queue group on the advisory subject; TakeWords parses what has queued
 * there into words_, and Take reads each noted sequence back from the stream. A word leaves words_
 * when its message is read, when reading it fails for good, or at Unsubscribe, and in the last two
 * cases LogDropped records its fate.
 */
#include "internal/infra/nats/consumer/limit_watch.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "internal/infra/nats/client_error.h"

namespace nats::consumer {
namespace {

using logging::Field;

// Words kept for messages that cannot be read back yet (the server not
// answering): far more than a consumer gives up on between two reads.
constexpr size_t kMostWords = 10000;

// How long reading a message back may wait for the server.
constexpr int64_t kReadMs = 2000;

// jsOptions has to pass through jsOptions_Init before use; the wait set here bounds each single
// read.
struct JsOptionsFor {
  jsOptions opts{};
  JsOptionsFor() {
    jsOptions_Init(&opts);
    opts.Wait = kReadMs;
  }
};

}  // namespace

std::string MaxDeliveriesSubject(const std::string& stream,
                                 const std::string& consumer) {
  return fmt::format("$JS.EVENT.ADVISORY.CONSUMER.MAX_DELIVERIES.{}.{}", stream,
                     consumer);
}

core::Result<std::unique_ptr<LimitWatch>> LimitWatch::Create(
    JetStream& js, const std::string& stream, const std::string& consumer,
    logging::Logger& logger) {
  std::unique_ptr<LimitWatch> w(new LimitWatch(js, stream, logger));
  natsSubscription* raw = nullptr;
  const natsStatus s = natsConnection_QueueSubscribeSync(
      &raw, js.connection(), MaxDeliveriesSubject(stream, consumer).c_str(),
      consumer.c_str());
  // Ownership is taken before the status is looked at; after a failure raw is still null.
  w->sub_.reset(raw);
  if (s != NATS_OK) return js.errors().FromStatus(s);
  return w;
}

LimitWatch::~LimitWatch() = default;

void LimitWatch::TakeWords() {
  for (;;) {
    natsMsg* raw = nullptr;
    // A timeout of 0 takes what the client has already queued and does not wait for more; any
    // status but NATS_OK ends the loop.
    if (natsSubscription_NextMsg(&raw, sub_.get(), 0) != NATS_OK) return;
    MsgPtr msg(raw);
    const std::string_view body(
        natsMsg_GetData(msg.get()),
        static_cast<size_t>(natsMsg_GetDataLength(msg.get())));
    // With exceptions turned off, a malformed body gives a discarded value, which the object check
    // below skips.
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) continue;
    const auto seq = j.find("stream_seq");
    if (seq == j.end() || !seq->is_number_unsigned()) continue;
    Word w;
    w.stream_seq = seq->get<uint64_t>();
    // The count is optional: without it deliveries stays 0, and NatsSource raises it to the
    // consumer's limit.
    const auto count = j.find("deliveries");
    if (count != j.end() && count->is_number_unsigned()) {
      w.deliveries = count->get<uint64_t>();
    }
    if (words_.size() >= kMostWords) {
      LogDropped(w, core::Error(core::Code::kUnavailable,
                                "too many messages given up to read back"));
      continue;
    }
    words_.push_back(w);
  }
}

void LimitWatch::Take(size_t most, std::vector<GivenUp>& out) {
  if (!sub_) return;
  TakeWords();
  size_t taken = 0;
  size_t kept = 0;
  for (size_t i = 0; i < words_.size(); ++i) {
    const Word& w = words_[i];
    // Words past `most` are moved to the front and kept in order. With words A, B, C and `most` 1,
    // A is read, B and C land in slots 0 and 1, and the resize leaves two.
    if (taken == most) {
      words_[kept++] = w;
      continue;
    }
    natsMsg* raw = nullptr;
    jsErrCode jerr = jsErrCode(0);
    JsOptionsFor o;
    const natsStatus s = js_GetMsg(&raw, js_.ctx(), stream_.c_str(),
                                   w.stream_seq, &o.opts, &jerr);
    MsgPtr msg(raw);
    if (s == NATS_OK) {
      out.push_back({std::move(msg), w.stream_seq, w.deliveries});
      ++taken;
      continue;
    }
    const core::Error err = js_.errors().FromStatus(s, jerr);
    // Asking again would not bring these back: the message has left the stream or the read was
    // refused. A transient failure instead keeps the word.
    if (s == NATS_NOT_FOUND || jerr == JSNoMessageFoundErr ||
        err.failure() != core::Failure::kTransient) {
      LogDropped(w, err);
      continue;
    }
    words_[kept++] = w;  // the server may answer on the next call
  }
  words_.resize(kept);
}

void LimitWatch::LogDropped(const Word& w, const core::Error& cause) {
  logger_.Fate(
      "Message dropped after max deliveries",
      {Field::Int("stream_seq", static_cast<int64_t>(w.stream_seq)),
       Field::Int("deliveries", static_cast<int64_t>(w.deliveries)),
       Field::Err("error", core::Error(cause.code(),
                                       "given up by the server and not read "
                                       "back: " +
                                           cause.Message()))});
}

void LimitWatch::Unsubscribe() {
  if (!sub_) return;
  // Drains the subscription first, because words still queued on it would be lost with it and
  // never logged.
  TakeWords();
  for (const Word& w : words_) {
    LogDropped(w, core::Error(core::Code::kCancelled, "stopped"));
  }
  words_.clear();
  (void)natsSubscription_Unsubscribe(sub_.get());
  // An empty sub_ makes a later Take or Unsubscribe return at once.
  sub_.reset();
}

}  // namespace nats::consumer
