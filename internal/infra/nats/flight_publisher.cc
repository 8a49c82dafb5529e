#include "internal/infra/nats/flight_publisher.h"

#include <fmt/format.h>

#include <utility>

#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/handles.h"

namespace nats {

using logging::Field;

FlightPublisher::FlightPublisher(JetStream& js, std::string topic,
                                 logging::Logger& logger)
    : js_(js), topic_(std::move(topic)), logger_(logger) {}

core::Status FlightPublisher::Publish(const adapter::FlightChange& change) {
  // A change is one version of one flight: a second publication of it (a
  // redelivered telegram linked again) is dropped by the stream.
  const std::string msg_id =
      fmt::format("{}:{}", change.flight_id, change.version);
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MsgId = msg_id.c_str();
  jsErrCode jerr = jsErrCode(0);
  natsStatus s =
      js_Publish(nullptr, js_.ctx(), topic_.c_str(), change.json.data(),
                 static_cast<int>(change.json.size()), &po, &jerr);
  if (s != NATS_OK) {
    return js_.errors().FromStatus(s, jerr).Wrap(
        "failed to publish flight change");
  }
  logger_.Debug("Published flight", {Field::String("topic", topic_),
                                     Field::String("flight_id", msg_id)});
  return core::Ok();
}

std::unique_ptr<FlightPublisher> ProvideFlightPublisher(
    JetStream& js, std::string topic, logging::Logger& logger) {
  return std::make_unique<FlightPublisher>(js, std::move(topic), logger);
}

}  // namespace nats
