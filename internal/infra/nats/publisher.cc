#include "internal/infra/nats/publisher.h"

#include <string>

#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/handles.h"

namespace nats {

using logging::Field;

Publisher::Publisher(JetStream& js, const config::Config& cfg,
                     logging::Logger& logger)
    : js_(js), cfg_(cfg), logger_(logger) {}

core::Status Publisher::Publish(const domain::ParsedMessage& msg) {
  const std::string& topic = cfg_.Publisher.Topic;
  if (topic.empty()) {
    return core::Error(core::Code::kInvalidArgument,
                       "publisher topic is not configured");
  }

  // One buffer per thread, reused so that steady publishing does not
  // allocate.
  thread_local std::string payload;
  payload.clear();
  msg.AppendJson(payload);

  // The record's uuid as message id lets the stream drop a second
  // publication of a redelivered telegram within its duplicate window.
  jsPubOptions po;
  jsPubOptions_Init(&po);
  if (!msg.Uuid.empty()) po.MsgId = msg.Uuid.c_str();
  jsErrCode jerr = jsErrCode(0);
  natsStatus s = js_Publish(nullptr, js_.ctx(), topic.c_str(), payload.data(),
                            static_cast<int>(payload.size()), &po, &jerr);
  if (s != NATS_OK) {
    return js_.errors().FromStatus(s, jerr).Wrap("failed to publish message");
  }

  logger_.Debug("Published message",
                {Field::String("topic", topic),
                 Field::Int("size", static_cast<int64_t>(payload.size()))});
  return core::Ok();
}

std::unique_ptr<Publisher> ProvidePublisher(JetStream& js,
                                            const config::Config& cfg,
                                            logging::Logger& logger) {
  return std::make_unique<Publisher>(js, cfg, logger);
}

}  // namespace nats
