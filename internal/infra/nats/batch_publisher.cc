#include "internal/infra/nats/batch_publisher.h"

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
  std::unique_ptr<BatchPublisher> p(
      new BatchPublisher(js, std::move(subject), options));
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.MaxPending = options.max_pending;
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
  natsMsg_Destroy(msg);
}

void BatchPublisher::Answers::Answer(BatchPublisher& p, natsMsg* msg,
                                     jsPubAck* pa, jsPubAckErr* pae) {
  std::lock_guard lock(p.mu_);
  auto it = p.in_flight_.find(msg);
  // Not ours any more: the batch stopped waiting for it.
  if (it == p.in_flight_.end() || p.outcomes_ == nullptr) return;
  PublishOutcome& out = (*p.outcomes_)[it->second];
  if (pa != nullptr) {
    out.status = core::Ok();
    out.sequence = pa->Sequence;
    out.duplicate = pa->Duplicate;
  } else if (pae != nullptr) {
    out.status = PublishError(AnswerError(p, *pae));
  } else {
    out.status = PublishError(
        core::Error(core::Code::kMessaging, "answer without acknowledgement"));
  }
  p.in_flight_.erase(it);
  if (p.in_flight_.empty()) p.answered_.notify_all();
}

core::Error BatchPublisher::Answers::AnswerError(const BatchPublisher& p,
                                                 const jsPubAckErr& pae) {
  if (pae.Err == NATS_NO_RESPONDERS) {
    return core::Errorf(CodeOf(pae.Err, pae.ErrCode),
                        "no stream stores subject \"{}\"", p.subject_);
  }
  std::string text = pae.ErrText != nullptr && *pae.ErrText != '\0'
                         ? std::string(pae.ErrText)
                         : std::string(natsStatus_GetText(pae.Err));
  if (pae.ErrCode != 0) text += fmt::format(" (error code {})", +pae.ErrCode);
  return core::Error(CodeOf(pae.Err, pae.ErrCode),
                     p.js_.errors().Redact(std::move(text)));
}

std::vector<PublishOutcome> BatchPublisher::Publish(
    std::span<const domain::ParsedMessage> msgs) {
  std::lock_guard call(publish_mu_);
  std::vector<PublishOutcome> outcomes(msgs.size());
  if (msgs.empty()) return outcomes;
  {
    std::lock_guard lock(mu_);
    outcomes_ = &outcomes;
    in_flight_.clear();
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
      s = natsMsgHeader_Set(raw, "Nats-Msg-Id", msgs[i].Uuid.c_str());
    }
    if (s == NATS_OK) {
      // Registered before sending: the answer may come before the send
      // returns.
      {
        std::lock_guard lock(mu_);
        in_flight_.emplace(raw, i);
      }
      natsMsg* owned = msg.release();
      s = js_PublishMsgAsync(ctx_.get(), &owned, nullptr);
      // On success the client took the message and cleared `owned`.
      msg.reset(owned);
      if (s != NATS_OK) {
        std::lock_guard lock(mu_);
        in_flight_.erase(raw);
      }
    }
    if (s != NATS_OK) {
      std::lock_guard lock(mu_);
      outcomes[i].status = PublishError(js_.errors().FromStatus(s));
    }
  }

  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = options_.ack_wait.count();
  if (js_PublishAsyncComplete(ctx_.get(), &po) != NATS_OK) {
    // Take back what the stream did not answer in time; the client then
    // drops any late answer to it.
    natsMsgList pending{};
    if (js_PublishAsyncGetPendingList(&pending, ctx_.get()) == NATS_OK) {
      std::lock_guard lock(mu_);
      for (int k = 0; k < pending.Count; ++k) {
        auto it = in_flight_.find(pending.Msgs[k]);
        if (it == in_flight_.end()) continue;
        outcomes[it->second].status = PublishError(core::Errorf(
            core::Code::kTimeout, "no acknowledgement within {} ms",
            options_.ack_wait.count()));
        in_flight_.erase(it);
      }
      natsMsgList_Destroy(&pending);
    }
  }

  std::unique_lock lock(mu_);
  answered_.wait_for(lock, kHandlerGrace, [&] { return in_flight_.empty(); });
  for (const auto& [msg, i] : in_flight_) {
    outcomes[i].status = PublishError(
        core::Errorf(core::Code::kTimeout, "no acknowledgement within {} ms",
                     options_.ack_wait.count()));
  }
  in_flight_.clear();
  outcomes_ = nullptr;
  return outcomes;
}

}  // namespace nats
