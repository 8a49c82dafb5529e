#include "internal/infra/nats/client_handles.h"

#include <nats/nats.h>

namespace nats {

void ConnectionDeleter::operator()(natsConnection* p) const noexcept {
  natsConnection_Destroy(p);
}
void OptionsDeleter::operator()(natsOptions* p) const noexcept {
  natsOptions_Destroy(p);
}
void SubscriptionDeleter::operator()(natsSubscription* p) const noexcept {
  natsSubscription_Destroy(p);
}
void MsgDeleter::operator()(natsMsg* p) const noexcept { natsMsg_Destroy(p); }
void JsCtxDeleter::operator()(jsCtx* p) const noexcept { jsCtx_Destroy(p); }

}  // namespace nats
