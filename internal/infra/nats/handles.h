#ifndef INTERNAL_INFRA_NATS_HANDLES_H_
#define INTERNAL_INFRA_NATS_HANDLES_H_

#include <nats/nats.h>

#include <memory>

namespace nats {

// Owning handles for the NATS client's objects: each pointer is wrapped on
// the line that obtains it and released with the client's own destroy call.
template <typename T, void (*Destroy)(T*)>
struct ClientDeleter {
  void operator()(T* p) const noexcept { Destroy(p); }
};

using OptionsPtr =
    std::unique_ptr<natsOptions,
                    ClientDeleter<natsOptions, natsOptions_Destroy>>;
using ConnectionPtr =
    std::unique_ptr<natsConnection,
                    ClientDeleter<natsConnection, natsConnection_Destroy>>;
using JsCtxPtr = std::unique_ptr<jsCtx, ClientDeleter<jsCtx, jsCtx_Destroy>>;
using SubscriptionPtr =
    std::unique_ptr<natsSubscription,
                    ClientDeleter<natsSubscription, natsSubscription_Destroy>>;
using MsgPtr =
    std::unique_ptr<natsMsg, ClientDeleter<natsMsg, natsMsg_Destroy>>;
using StreamInfoPtr =
    std::unique_ptr<jsStreamInfo,
                    ClientDeleter<jsStreamInfo, jsStreamInfo_Destroy>>;
using ConsumerInfoPtr =
    std::unique_ptr<jsConsumerInfo,
                    ClientDeleter<jsConsumerInfo, jsConsumerInfo_Destroy>>;
using PubAckPtr =
    std::unique_ptr<jsPubAck, ClientDeleter<jsPubAck, jsPubAck_Destroy>>;
using MsgMetaDataPtr =
    std::unique_ptr<jsMsgMetaData,
                    ClientDeleter<jsMsgMetaData, jsMsgMetaData_Destroy>>;

// A fetched batch: destroying it destroys every message still in it.
class MsgList {
 public:
  MsgList() = default;
  ~MsgList() { natsMsgList_Destroy(&list_); }
  MsgList(const MsgList&) = delete;
  MsgList& operator=(const MsgList&) = delete;

  natsMsgList* get() { return &list_; }
  int size() const { return list_.Count; }
  natsMsg* operator[](int i) const { return list_.Msgs[i]; }

 private:
  natsMsgList list_{};
};

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_HANDLES_H_
