/*
 * Reports the health of the shared connection and of one consumer. ConnectionStatus reads state
 * the client already holds, while GetConsumerCounts asks the server. Neither depends on the other
 * having been called.
 */
#include "internal/infra/nats/status.h"

#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/handles.h"

namespace nats {

core::Status ConnectionStatus(const JetStream& js) {
  // Stays in place when the status matches no case below.
  const char* state = "unknown";
  switch (natsConnection_Status(js.connection())) {
    case NATS_CONN_STATUS_CONNECTED:
      return core::Ok();
    case NATS_CONN_STATUS_DISCONNECTED:
      state = "disconnected";
      break;
    case NATS_CONN_STATUS_CONNECTING:
      state = "connecting";
      break;
    case NATS_CONN_STATUS_RECONNECTING:
      state = "reconnecting";
      break;
    case NATS_CONN_STATUS_CLOSED:
      state = "closed";
      break;
    case NATS_CONN_STATUS_DRAINING_SUBS:
    case NATS_CONN_STATUS_DRAINING_PUBS:
      state = "draining";
      break;
  }
  // Read separately from the state above, so the two can stem from slightly different moments.
  std::string refusal = js.Refusal();
  if (refusal.empty()) return core::Error(core::Code::kUnavailable, state);
  return core::Errorf(core::Code::kUnavailable, "{}: {}", state, refusal);
}

core::Result<ConsumerCounts> GetConsumerCounts(JetStream& js,
                                               const std::string& stream,
                                               const std::string& consumer) {
  jsConsumerInfo* raw = nullptr;
  jsErrCode jerr = jsErrCode(0);
  natsStatus s = js_GetConsumerInfo(&raw, js.ctx(), stream.c_str(),
                                    consumer.c_str(), nullptr, &jerr);
  // Takes ownership before the status is checked, so that both returns below release it.
  ConsumerInfoPtr info(raw);
  if (s != NATS_OK) return js.errors().FromStatus(s, jerr);
  // The numbers are copied out because `info` goes away on return.
  return ConsumerCounts{info->NumPending, info->NumAckPending};
}

}  // namespace nats
