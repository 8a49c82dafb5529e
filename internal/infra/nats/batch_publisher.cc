/*
 * Sends a batch of records through JetStream without waiting in between, then matches the answers,
 * which arrive on client threads, to their records by message pointer. SendBatch counts all
 * records as unanswered and enters each message in in_flight_ before sending it; an entry leaves
 * the map when an answer, a refused send or Expire takes it. Wait sleeps until the batch's count
 * is zero or its deadline passes, when Expire fails the rest. Where both locks are held, send_mu_
 * is taken before mu_.
 */
#include "internal/infra/nats/batch_publisher.h"

#include <nats/nats.h>

#include <utility>

#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/handles.h"

namespace nats {
namespace {

// After the wait for answers ran out and the unanswered messages were
// taken back, an answer handler that had already begun may still be
// running; it only stores an outcome, so this bounds a wait that is
// normally nil.
constexpr std::chrono::seconds kHandlerGrace{2};

core::Error PublishError(core::Error cause) {
  return std::move(cause).Wrap("failed to publish message");
}

}  // namespace

struct BatchPublisher::Answers {
  // The client's handler for the stream's answer to message `msg` of the
  // publisher `closure`; runs on a thread of the client.
  static void OnAnswer(jsCtx* ctx, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae,
                       void* closure);
  static void Answer(BatchPublisher& p, natsMsg* msg, jsPubAck* pa,
                     jsPubAckErr* pae);
  static core::Error AnswerError(const BatchPublisher& p,
                                 const jsPubAckErr& pae);
};

BatchPublisher::BatchPublisher(JetStream& js, std::string subject,
                               BatchPublisherOptions options)
    : js_(js), subject_(std::move(subject)), options_(options) {}

BatchPublisher::~BatchPublisher() = default;

core::Result<std::unique_ptr<BatchPublisher>> BatchPublisher::Create(
    JetStream& js, std::string subject, BatchPublisherOptions options) {
  if (subject.empty()) {
    return core::Error(core::Code::kInvalidArgument,
                       "publisher topic is not configured");
  }
  // Made before the context, because the handler's closure is the publisher's own address, which
  // stays the same when the unique_ptr moves to the caller.
  std::unique_ptr<BatchPublisher> p(
      new BatchPublisher(js, std::move(subject), options));
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.MaxPending = options.max_pending;
  // With too many messages pending, js_PublishMsgAsync blocks for up to this many milliseconds; a
  // stall that runs out comes back as that record's failed status in SendBatch.
  jo.PublishAsync.StallWait = options.ack_wait.count();
  jo.PublishAsync.AckHandler = &Answers::OnAnswer;
  jo.PublishAsync.AckHandlerClosure = p.get();
  jsCtx* raw = nullptr;
  natsStatus s = natsConnection_JetStream(&raw, js.connection(), &jo);
  JsCtxPtr ctx(raw);
  if (s != NATS_OK) {
    return js.errors().FromStatus(s).Wrap("failed to get JetStream context");
  }
  p->ctx_ = std::move(ctx);
  return p;
}

void BatchPublisher::Answers::OnAnswer(jsCtx* /*ctx*/, natsMsg* msg,
                                       jsPubAck* pa, jsPubAckErr* pae,
                                       void* closure) {
  Answer(*static_cast<BatchPublisher*>(closure), msg, pa, pae);
  // Freed only after Answer has erased the in_flight_ entry: the map is keyed by address, which a
  // new message could reuse.
  natsMsg_Destroy(msg);
}

void BatchPublisher::Answers::Answer(BatchPublisher& p, natsMsg* msg,
                                     jsPubAck* pa, jsPubAckErr* pae) {
  std::lock_guard lock(p.mu_);
  auto it = p.in_flight_.find(msg);
  // Not ours any more: its batch stopped waiting for it.
  if (it == p.in_flight_.end()) return;
  // Moved out before the erase, so that the batch stays alive through Settle even if the caller
  // has dropped it.
  Pending pending = std::move(it->second);
  p.in_flight_.erase(it);
  core::Status status = core::Ok();
  if (pa != nullptr) {
    PublishOutcome& out = pending.sent->outcomes_[pending.index];
    out.sequence = pa->Sequence;
    out.duplicate = pa->Duplicate;
  } else if (pae != nullptr) {
    status = PublishError(AnswerError(p, *pae));
  } else {
    status = PublishError(
        core::Error(core::Code::kMessaging, "answer without acknowledgement"));
  }
  p.Settle(*pending.sent, pending.index, std::move(status));
}

void BatchPublisher::Settle(Batch& sent, size_t i, core::Status status) {
  sent.outcomes_[i].status = std::move(status);
  // Each record must be settled exactly once, or the unsigned count ends the wait early or wraps.
  // In a batch of 3 the third call stamps answered_at_ and wakes all waiters, since waits on
  // different batches share answered_.
  if (--sent.unanswered_ == 0) {
    sent.answered_at_ = Clock::now();
    answered_.notify_all();
  }
}

core::Error BatchPublisher::TimeoutError() const {
  return PublishError(core::Errorf(core::Code::kTimeout,
                                   "no acknowledgement within {} ms",
                                   options_.ack_wait.count()));
}

core::Error BatchPublisher::Answers::AnswerError(const BatchPublisher& p,
                                                 const jsPubAckErr& pae) {
  if (pae.Err == NATS_NO_RESPONDERS) {
    return core::Errorf(CodeOf(pae.Err, pae.ErrCode),
                        "no stream stores subject \"{}\"", p.subject_);
  }
  // The status text stands in only when the server gave none. Redact runs last, over the complete
  // text.
  std::string text = pae.ErrText != nullptr && *pae.ErrText != '\0'
                         ? std::string(pae.ErrText)
                         : std::string(natsStatus_GetText(pae.Err));
  if (pae.ErrCode != 0) text += fmt::format(" (error code {})", +pae.ErrCode);
  return core::Error(CodeOf(pae.Err, pae.ErrCode),
                     p.js_.errors().Redact(std::move(text)));
}

std::vector<PublishOutcome> BatchPublisher::Publish(
    std::span<const domain::ParsedMessage> msgs) {
  std::shared_ptr<Batch> sent = SendBatch(msgs);
  while (!Wait(*sent, {}, sent->deadline_)) {
  }
  std::lock_guard lock(mu_);
  return std::move(sent->outcomes_);
}

std::shared_ptr<adapter::BatchPublisher::Sent> BatchPublisher::Send(
    std::span<const domain::ParsedMessage> msgs) {
  return SendBatch(msgs);
}

std::shared_ptr<BatchPublisher::Batch> BatchPublisher::SendBatch(
    std::span<const domain::ParsedMessage> msgs) {
  auto sent = std::make_shared<Batch>();
  sent->outcomes_.resize(msgs.size());
  std::lock_guard call(send_mu_);
  // Read once send_mu_ is held, so waiting for another Send does not use up ack_wait, but stalls
  // while sending do. An empty batch keeps answered_at_ equal to sent_at_.
  sent->sent_at_ = Clock::now();
  sent->answered_at_ = sent->sent_at_;
  sent->deadline_ = sent->sent_at_ + options_.ack_wait;
  {
    // Counted up front: an answer may come before the next record leaves.
    std::lock_guard lock(mu_);
    sent->unanswered_ = msgs.size();
  }

  std::string payload;
  for (size_t i = 0; i < msgs.size(); ++i) {
    payload.clear();
    msgs[i].AppendJson(payload);
    natsMsg* raw = nullptr;
    natsStatus s =
        natsMsg_Create(&raw, subject_.c_str(), nullptr, payload.data(),
                       static_cast<int>(payload.size()));
    MsgPtr msg(raw);
    if (s == NATS_OK && !msgs[i].Uuid.empty()) {
      // JetStream recognises a repeated identifier within its duplicate window, so a record
      // published again is answered as a duplicate.
      s = natsMsgHeader_Set(raw, "Nats-Msg-Id", msgs[i].Uuid.c_str());
    }
    if (s == NATS_OK) {
      // Registered before sending: the answer may come before the send
      // returns.
      {
        std::lock_guard lock(mu_);
        in_flight_.emplace(raw, Pending{sent, i});
      }
      natsMsg* owned = msg.release();
      s = js_PublishMsgAsync(ctx_.get(), &owned, nullptr);
      // On success the client took the message and cleared `owned`.
      msg.reset(owned);
      if (s != NATS_OK) {
        std::lock_guard lock(mu_);
        // The refused message is freed at the end of this pass, so its address must leave the map
        // first.
        in_flight_.erase(raw);
      }
    }
    // Also reached when creating the message or setting its header failed. The record was counted
    // up front, so it must be settled here; later records are still sent.
    if (s != NATS_OK) {
      std::lock_guard lock(mu_);
      Settle(*sent, i, PublishError(js_.errors().FromStatus(s)));
    }
  }
  return sent;
}

bool BatchPublisher::Wait(adapter::BatchPublisher::Sent& answers,
                          std::stop_token stop, Clock::time_point until) {
  // Every Sent this publisher hands out is one of its batches.
  Batch& sent = static_cast<Batch&>(answers);
  std::unique_lock lock(mu_);
  auto done = [&] { return sent.unanswered_ == 0; };
  // With ack_wait 5000 ms and `until` 1 s after the send, an unanswered batch gives false at 1 s
  // and stays untouched, so the caller can wait again.
  answered_.wait_until(lock, stop, std::min(until, sent.deadline_), done);
  if (done()) return true;
  if (Clock::now() < sent.deadline_) return false;
  Expire(sent, lock);
  return true;
}

void BatchPublisher::Expire(Batch& sent, std::unique_lock<std::mutex>& lock) {
  // Answer handlers need mu_, so it is released during the call into the client; records settled
  // meanwhile are simply not found below.
  lock.unlock();
  // Take back what the stream did not answer in time; the client then
  // drops any late answer to it.
  natsMsgList pending{};
  const bool taken =
      js_PublishAsyncGetPendingList(&pending, ctx_.get()) == NATS_OK;
  lock.lock();
  if (taken) {
    for (int k = 0; k < pending.Count; ++k) {
      auto it = in_flight_.find(pending.Msgs[k]);
      if (it == in_flight_.end()) continue;
      Pending p = std::move(it->second);
      in_flight_.erase(it);
      // The list can hold messages of other batches, so the entry's own batch is settled, not
      // necessarily `sent`.
      Settle(*p.sent, p.index, TimeoutError());
    }
  }
  answered_.wait_for(lock, kHandlerGrace,
                     [&] { return sent.unanswered_ == 0; });
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    if (it->second.sent.get() != &sent) {
      ++it;
      continue;
    }
    const size_t i = it->second.index;
    it = in_flight_.erase(it);
    Settle(sent, i, TimeoutError());
  }
  // The list's messages are freed only now that their entries are gone; Wait gets its lock back
  // held.
  lock.unlock();
  if (taken) natsMsgList_Destroy(&pending);
  lock.lock();
}

}  // namespace nats
