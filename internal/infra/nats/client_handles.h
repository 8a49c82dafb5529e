#ifndef INTERNAL_INFRA_NATS_CLIENT_HANDLES_H_
#define INTERNAL_INFRA_NATS_CLIENT_HANDLES_H_

#include <memory>

// The NATS client's opaque handles, declared as the client's header declares
// them, so that the messaging headers the rest of the service includes need
// no client include and the client library stays private to this folder.
typedef struct __natsConnection natsConnection;
typedef struct __natsOptions natsOptions;
typedef struct __natsSubscription natsSubscription;
typedef struct __natsMsg natsMsg;
typedef struct __jsCtx jsCtx;

namespace nats {

// Owning handles for the client's opaque objects: each pointer is wrapped on
// the line that obtains it and released with the client's own destroy call,
// made out of line where the client's declarations are at hand.
struct ConnectionDeleter {
  void operator()(natsConnection* p) const noexcept;
};
struct OptionsDeleter {
  void operator()(natsOptions* p) const noexcept;
};
struct SubscriptionDeleter {
  void operator()(natsSubscription* p) const noexcept;
};
struct MsgDeleter {
  void operator()(natsMsg* p) const noexcept;
};
struct JsCtxDeleter {
  void operator()(jsCtx* p) const noexcept;
};

using ConnectionPtr = std::unique_ptr<natsConnection, ConnectionDeleter>;
using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;
using SubscriptionPtr = std::unique_ptr<natsSubscription, SubscriptionDeleter>;
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;
using JsCtxPtr = std::unique_ptr<jsCtx, JsCtxDeleter>;

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_CLIENT_HANDLES_H_
