#include "internal/infra/nats/consumer/pull.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/handles.h"

namespace nats::consumer {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock;

// The server's status codes on the inbox: a heartbeat, no messages for a
// request that would not wait, the request's end (its expiry, or the end
// of what it could deliver at once), a refusal (consumer deleted, too many
// waiting requests, ...), and no JetStream to answer.
constexpr int kHeartbeat = 100;
constexpr int kNoMessages = 404;
constexpr int kRequestOver = 408;
constexpr int kRefused = 409;
constexpr int kNoResponders = 503;

// What the server shortens a client's wait by for the request's expiry.
constexpr auto kExpiryMargin = 10ms;

struct InboxDeleter {
  void operator()(natsInbox* p) const noexcept { natsInbox_Destroy(p); }
};
using InboxPtr = std::unique_ptr<natsInbox, InboxDeleter>;

// The server's reason as the client's own fetch gives it.
core::Error RefusedError(const std::string& description) {
  core::Error err(CodeOf(NATS_ERR, jsErrCode(0)), description);
  return std::move(err).Mark(FailureOf(NATS_ERR, jsErrCode(0)));
}

core::Error NoRespondersError() {
  core::Error err(CodeOf(NATS_NO_RESPONDERS, jsErrCode(0)),
                  natsStatus_GetText(NATS_NO_RESPONDERS));
  return std::move(err).Mark(core::Failure::kTransient, kNatsDependency);
}

}  // namespace

std::chrono::nanoseconds PullExpiry(std::chrono::milliseconds wait) {
  const std::chrono::nanoseconds whole = wait;
  if (wait >= 2 * kExpiryMargin) return whole - kExpiryMargin;
  return std::max<std::chrono::nanoseconds>(whole / 2, 1ms);
}

std::string NakBody(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return "-NAK";
  return fmt::format(
      R"(-NAK {{"delay":{}}})",
      std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count());
}

core::Result<std::unique_ptr<PullInbox>> PullInbox::Create(
    JetStream& js, const std::string& stream, const std::string& consumer) {
  natsInbox* raw_inbox = nullptr;
  natsStatus s = natsInbox_Create(&raw_inbox);
  InboxPtr inbox(raw_inbox);
  if (s != NATS_OK) return js.errors().FromStatus(s);
  std::unique_ptr<PullInbox> p(new PullInbox(
      js, fmt::format("$JS.API.CONSUMER.MSG.NEXT.{}.{}", stream, consumer),
      inbox.get()));
  natsSubscription* raw_sub = nullptr;
  const std::string wildcard = p->inbox_ + ".*";
  s = natsConnection_SubscribeSync(&raw_sub, js.connection(), wildcard.c_str());
  p->sub_.reset(raw_sub);
  if (s != NATS_OK) return js.errors().FromStatus(s);
  // A late delivery waits in the queue for the next fetch: the client's
  // default limit of pending messages is far above a few batches.
  return p;
}

PullInbox::~PullInbox() = default;

void PullInbox::Unsubscribe() {
  if (sub_) (void)natsSubscription_Unsubscribe(sub_.get());
}

PullInbox::Kind PullInbox::KindOf(natsMsg* msg) const {
  Kind k;
  const char* subject = natsMsg_GetSubject(msg);
  const std::string_view subj = subject != nullptr ? subject : "";
  // Deliveries keep the subject they were stored under; the server's own
  // words come on the request's reply subject.
  if (subj.size() <= inbox_.size() || !subj.starts_with(inbox_) ||
      subj[inbox_.size()] != '.') {
    return k;
  }
  k.delivery = false;
  const std::string_view n = subj.substr(inbox_.size() + 1);
  (void)std::from_chars(n.data(), n.data() + n.size(), k.request);
  const char* status = nullptr;
  if (natsMsgHeader_Get(msg, "Status", &status) == NATS_OK &&
      status != nullptr) {
    k.status = std::atoi(status);
  }
  const char* description = nullptr;
  if (natsMsgHeader_Get(msg, "Description", &description) == NATS_OK &&
      description != nullptr) {
    k.description = description;
  }
  if (k.description.empty()) k.description = fmt::format("status {}", k.status);
  return k;
}

core::Status PullInbox::SendRequest(int batch, std::chrono::milliseconds wait) {
  ++request_;
  const std::string reply = fmt::format("{}.{}", inbox_, request_);
  const std::string body = fmt::format(R"({{"batch":{},"expires":{}}})", batch,
                                       PullExpiry(wait).count());
  natsStatus s = natsConnection_PublishRequest(
      js_.connection(), next_subject_.c_str(), reply.c_str(), body.data(),
      static_cast<int>(body.size()));
  if (s != NATS_OK) return js_.errors().FromStatus(s);
  return core::Ok();
}

core::Status PullInbox::TakeQueued() {
  for (;;) {
    natsMsg* raw = nullptr;
    const natsStatus s = natsSubscription_NextMsg(&raw, sub_.get(), 0);
    if (s == NATS_TIMEOUT) return core::Ok();
    if (s != NATS_OK) return js_.errors().FromStatus(s);
    MsgPtr msg(raw);
    // The end of an earlier request needs nothing more.
    if (KindOf(raw).delivery) early_.push_back(std::move(msg));
  }
}

void PullInbox::ReportQueued() {
  if (!sub_ || !TakeQueued()) return;
  for (const MsgPtr& m : early_) {
    const char* reply = natsMsg_GetReply(m.get());
    if (reply == nullptr || reply[0] == '\0') continue;
    (void)natsConnection_Publish(js_.connection(), reply,
                                 kInProgressBody.data(),
                                 static_cast<int>(kInProgressBody.size()));
  }
}

core::Status PullInbox::Fetch(int batch, std::chrono::milliseconds wait,
                              std::vector<MsgPtr>& out) {
  // What came after an earlier fetch stopped waiting is handed out first,
  // so that it is settled before the server redelivers it.
  core::Status queued = TakeQueued();
  const size_t take = std::min(early_.size(), static_cast<size_t>(batch));
  if (take > 0) {
    std::move(early_.begin(), early_.begin() + static_cast<ptrdiff_t>(take),
              std::back_inserter(out));
    early_.erase(early_.begin(), early_.begin() + static_cast<ptrdiff_t>(take));
    return core::Ok();
  }
  if (!queued) return queued;
  int got = 0;

  const auto deadline = SteadyTime::now() + wait;
  if (core::Status st = SendRequest(batch, wait); !st) return st;
  while (got < batch) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - SteadyTime::now());
    if (left <= 0ms) break;
    natsMsg* raw = nullptr;
    const natsStatus s =
        natsSubscription_NextMsg(&raw, sub_.get(), left.count());
    if (s == NATS_TIMEOUT) break;
    if (s != NATS_OK) {
      if (got > 0) break;
      return js_.errors().FromStatus(s);
    }
    MsgPtr msg(raw);
    const Kind k = KindOf(raw);
    if (k.delivery) {
      out.push_back(std::move(msg));
      ++got;
      continue;
    }
    // Words on an earlier request change nothing.
    if (k.request != request_) continue;
    switch (k.status) {
      case kHeartbeat:
        continue;
      case kNoResponders:
        if (got > 0) return core::Ok();
        return NoRespondersError();
      case kRefused:
        if (got > 0) return core::Ok();
        return RefusedError(k.description);
      case kNoMessages:
      case kRequestOver:
      default:
        // Any other word of the server ends the request as well.
        return core::Ok();
    }
  }
  return core::Ok();
}

}  // namespace nats::consumer
