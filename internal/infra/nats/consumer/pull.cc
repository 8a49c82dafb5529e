#include "internal/infra/nats/consumer/pull.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <utility>

#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/handles.h"

namespace nats::consumer {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock;

// The server's status codes on the inbox that mean more than the end of
// the request: a heartbeat, a refusal (consumer deleted, too many waiting
// requests, ...) and no JetStream to answer. Any other (404: no messages
// for a request that would not wait; 408: its expiry, or the end of what
// it could deliver at once) ends the request and nothing more.
constexpr int kHeartbeat = 100;
constexpr int kRefused = 409;
constexpr int kNoResponders = 503;

// What the server shortens a client's wait by for the request's expiry.
constexpr auto kExpiryMargin = 10ms;

// The longest gap between two deliveries of one burst of the server's:
// a fetch that has something ends after a lull this long.
constexpr auto kBurstGap = 2ms;

// How long handing back waits for its negative acknowledgements to leave.
constexpr int64_t kHandBackFlushMs = 1000;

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
  open_ = true;
  owed_ = batch;
  open_until_ = SteadyTime::now() + wait;
  return core::Ok();
}

void PullInbox::Delivered() {
  if (open_ && --owed_ <= 0) open_ = false;
}

std::optional<PullInbox::Kind> PullInbox::Sort(MsgPtr msg) {
  Kind k = KindOf(msg.get());
  if (k.delivery) {
    early_.push_back(std::move(msg));
    Delivered();
    return std::nullopt;
  }
  // Words on an earlier request change nothing; a heartbeat neither.
  if (k.request != request_ || k.status == kHeartbeat) return std::nullopt;
  // Any other word of the server ends the request.
  open_ = false;
  return k;
}

core::Status PullInbox::TakeQueued() {
  for (;;) {
    natsMsg* raw = nullptr;
    const natsStatus s = natsSubscription_NextMsg(&raw, sub_.get(), 0);
    if (s == NATS_TIMEOUT) return core::Ok();
    if (s != NATS_OK) return js_.errors().FromStatus(s);
    (void)Sort(MsgPtr(raw));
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

size_t PullInbox::HandOut(int batch, std::vector<MsgPtr>& out) {
  const size_t take = std::min(early_.size(), static_cast<size_t>(batch));
  const auto end = early_.begin() + static_cast<ptrdiff_t>(take);
  std::move(early_.begin(), end, std::back_inserter(out));
  early_.erase(early_.begin(), end);
  return take;
}

core::Status PullInbox::Fetch(int batch, std::chrono::milliseconds wait,
                              std::vector<MsgPtr>& out) {
  const auto deadline = SteadyTime::now() + wait;
  // What came after an earlier fetch stopped waiting is handed out first,
  // so that it is settled before the server redelivers it.
  const core::Status queued = TakeQueued();
  int got = static_cast<int>(HandOut(batch, out));
  if (!queued) {
    if (got > 0) return core::Ok();
    return queued;
  }
  // A request of this fetch's own that ends with nothing ends the fetch;
  // one sent ahead by an earlier fetch makes way for a new one.
  bool own = false;
  core::Status result = core::Ok();
  while (got < batch) {
    const auto now = SteadyTime::now();
    if (open_ && now >= open_until_ + kExpiryMargin) {
      // The server's end of it went astray or runs late; what it still
      // delivers waits for the next fetch.
      open_ = false;
    }
    if (!open_) {
      if (got > 0 || own || now >= deadline) break;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      if (core::Status st = SendRequest(batch - got, left); !st) {
        result = std::move(st);
        break;
      }
      own = true;
    }
    // Once something came, the fetch waits only for the rest of the
    // server's burst: a lull ends it, and what the request still brings
    // waits for the next fetch.
    const bool lingering = got > 0;
    auto until = std::min(deadline, open_until_ + kExpiryMargin);
    if (lingering) until = std::min(until, SteadyTime::now() + kBurstGap);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - SteadyTime::now());
    if (left <= 0ms) {
      if (lingering || SteadyTime::now() >= deadline) break;
      continue;  // the request is over by now: closed above
    }
    natsMsg* raw = nullptr;
    const natsStatus s =
        natsSubscription_NextMsg(&raw, sub_.get(), left.count());
    if (s == NATS_TIMEOUT) {
      if (lingering) break;
      continue;
    }
    if (s != NATS_OK) {
      if (got == 0) result = js_.errors().FromStatus(s);
      break;
    }
    const std::optional<Kind> word = Sort(MsgPtr(raw));
    got += static_cast<int>(HandOut(batch - got, out));
    if (!word) continue;
    if (got > 0) break;
    if (word->status == kNoResponders) {
      result = NoRespondersError();
      break;
    }
    if (word->status == kRefused) {
      result = RefusedError(word->description);
      break;
    }
    // No messages, or the request's expiry: the loop decides above.
  }
  // The next batch is asked for now, so that the server sends it while
  // this one is worked on.
  if (ahead_ > std::chrono::milliseconds::zero() && !open_ && result) {
    (void)SendRequest(batch, ahead_);
  }
  return result;
}

void PullInbox::HandBackQueued() {
  if (!sub_) return;
  // A request sent ahead ends within its short wait: what it brings is
  // handed back too.
  while (open_ && SteadyTime::now() < open_until_ + kExpiryMargin) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        open_until_ + kExpiryMargin - SteadyTime::now());
    natsMsg* raw = nullptr;
    if (natsSubscription_NextMsg(
            &raw, sub_.get(), std::max<int64_t>(left.count(), 1)) != NATS_OK) {
      break;
    }
    (void)Sort(MsgPtr(raw));
  }
  (void)TakeQueued();
  if (early_.empty()) return;
  const std::string nak = NakBody(std::chrono::milliseconds::zero());
  for (const MsgPtr& m : early_) {
    const char* reply = natsMsg_GetReply(m.get());
    if (reply == nullptr || reply[0] == '\0') continue;
    (void)natsConnection_Publish(js_.connection(), reply, nak.data(),
                                 static_cast<int>(nak.size()));
  }
  early_.clear();
  (void)natsConnection_FlushTimeout(js_.connection(), kHandBackFlushMs);
}

}  // namespace nats::consumer
