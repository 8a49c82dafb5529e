/*
 * Sends a batch of flight changes without waiting for each answer, then collects the outcome in
 * one wait. Send borrows a lane, hands the messages to the client and returns a Pending that holds
 * the lane. Answers arrive on client threads and leave their first error in the lane, where
 * Pending::Wait picks it up. A lane goes back to the free list only after Wait saw every answer
 * come in.
 */
#include "internal/infra/nats/flight_publisher.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <optional>
#include <utility>

#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/handles.h"

namespace nats {
namespace {

core::Error ChangeError(core::Error cause) {
  return std::move(cause).Wrap("failed to publish flight change");
}

}  // namespace

// The client keeps this object's address as the handler's closure, so a lane must neither move nor
// be freed while an answer can still arrive.
struct FlightPublisher::Lane {
  FlightPublisher* owner = nullptr;
  JsCtxPtr ctx;
  std::mutex mu;
  std::optional<core::Error> first_error;  // of the current Send

  // The client's handler for the stream's answer to one change; runs on a
  // thread of the client and owns `msg`.
  static void OnAnswer(jsCtx* /*ctx*/, natsMsg* msg, jsPubAck* pa,
                       jsPubAckErr* pae, void* closure) {
    Lane& lane = *static_cast<Lane*>(closure);
    if (pa == nullptr) {
      core::Error err =
          pae != nullptr
              ? lane.owner->js_.errors().FromStatus(pae->Err, pae->ErrCode)
              : core::Error(core::Code::kMessaging,
                            "answer without acknowledgement");
      // The lock is needed because Wait reads the error on the caller's thread. Later errors of
      // the same batch are dropped.
      std::lock_guard lock(lane.mu);
      if (!lane.first_error) lane.first_error = ChangeError(std::move(err));
    }
    natsMsg_Destroy(msg);
  }
};

class FlightPublisher::Pending : public adapter::FlightPublisher::Sent {
 public:
  Pending(FlightPublisher& p, Lane* lane, core::Status failed)
      : p_(p), lane_(lane), failed_(std::move(failed)) {}
  // A result dropped without Wait still drains its lane and can hand it back; this may block for
  // the whole request wait.
  ~Pending() override {
    if (lane_ != nullptr) (void)Wait();
  }

  core::Status Wait() override {
    if (lane_ == nullptr) return failed_;
    // Clearing the member first makes a second call, or the destructor after Wait, return at once
    // instead of returning the lane twice.
    Lane* lane = std::exchange(lane_, nullptr);
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = static_cast<int64_t>(kDefaultRequestWait.count());
    natsStatus s = js_PublishAsyncComplete(lane->ctx.get(), &po);
    std::optional<core::Error> err;
    {
      std::lock_guard lock(lane->mu);
      // Taking the error out also resets the lane, which must happen before ReturnLane lets
      // another Send use it.
      err = std::exchange(lane->first_error, std::nullopt);
    }
    if (s == NATS_OK) {
      p_.ReturnLane(lane);
    } else {
      // Unanswered within the wait: the changes are taken back and the lane
      // retired, since an answer may still be on its way to it.
      natsMsgList pending{};
      if (js_PublishAsyncGetPendingList(&pending, lane->ctx.get()) == NATS_OK) {
        natsMsgList_Destroy(&pending);
      }
      // A rejection already received says more than the timeout, so it is kept.
      if (!err) err = ChangeError(p_.js_.errors().FromStatus(s));
    }
    // A Status tests false on failure. A change that could not be sent takes precedence over
    // errors from the answers.
    if (!failed_) return failed_;
    if (err) return *err;
    return core::Ok();
  }

 private:
  FlightPublisher& p_;
  Lane* lane_;
  core::Status failed_;  // a change that could not be sent
};

FlightPublisher::FlightPublisher(JetStream& js, std::string topic,
                                 logging::Logger& logger)
    : js_(js), topic_(std::move(topic)), logger_(logger) {}

FlightPublisher::~FlightPublisher() = default;

FlightPublisher::Lane* FlightPublisher::TakeLane(core::Status& why) {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Lane* lane = free_.back();
      free_.pop_back();
      return lane;
    }
  }
  // Built outside the lock, so making a context does not hold up other callers. If that fails, the
  // lane is freed here and was never listed.
  auto lane = std::make_unique<Lane>();
  lane->owner = this;
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.AckHandler = &Lane::OnAnswer;
  jo.PublishAsync.AckHandlerClosure = lane.get();
  jsCtx* raw = nullptr;
  natsStatus s = natsConnection_JetStream(&raw, js_.connection(), &jo);
  lane->ctx.reset(raw);
  if (s != NATS_OK) {
    why = ChangeError(js_.errors().FromStatus(s));
    return nullptr;
  }
  std::lock_guard lock(mu_);
  lanes_.push_back(std::move(lane));
  return lanes_.back().get();
}

void FlightPublisher::ReturnLane(Lane* lane) {
  std::lock_guard lock(mu_);
  free_.push_back(lane);
}

std::unique_ptr<adapter::FlightPublisher::Sent> FlightPublisher::Send(
    std::span<const adapter::FlightChange> changes) {
  core::Status failed = core::Ok();
  // An empty batch takes no lane, and its Wait returns Ok without asking the client.
  Lane* lane = changes.empty() ? nullptr : TakeLane(failed);
  if (lane == nullptr) {
    return std::make_unique<Pending>(*this, nullptr, std::move(failed));
  }
  for (const adapter::FlightChange& change : changes) {
    // A change is one version of one flight: a second publication of it (a
    // redelivered telegram linked again) is dropped by the stream.
    const std::string msg_id =
        fmt::format("{}:{}", change.flight_id, change.version);
    natsMsg* raw = nullptr;
    natsStatus s =
        natsMsg_Create(&raw, topic_.c_str(), nullptr, change.json.data(),
                       static_cast<int>(change.json.size()));
    MsgPtr msg(raw);
    if (s == NATS_OK) s = natsMsgHeader_Set(raw, "Nats-Msg-Id", msg_id.c_str());
    if (s == NATS_OK) {
      natsMsg* owned = msg.release();
      s = js_PublishMsgAsync(lane->ctx.get(), &owned, nullptr);
      // On success the client took the message and cleared `owned`.
      msg.reset(owned);
    }
    if (s != NATS_OK) {
      failed = ChangeError(js_.errors().FromStatus(s));
      // Later changes are not sent, but earlier ones are already on their way, so the lane still
      // goes to Pending. If the second of three fails, Wait waits for the first and returns the
      // second's error.
      break;
    }
    // Logged once the client has accepted the message, before the stream has answered, so a
    // rejection can still follow.
    logger_.Debug("Published flight",
                  {logging::Field::String("topic", topic_),
                   logging::Field::String("flight_id", msg_id)});
  }
  return std::make_unique<Pending>(*this, lane, std::move(failed));
}

std::unique_ptr<FlightPublisher> ProvideFlightPublisher(
    JetStream& js, std::string topic, logging::Logger& logger) {
  return std::make_unique<FlightPublisher>(js, std::move(topic), logger);
}

}  // namespace nats
