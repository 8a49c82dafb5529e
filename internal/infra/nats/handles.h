#ifndef INTERNAL_INFRA_NATS_HANDLES_H_
#define INTERNAL_INFRA_NATS_HANDLES_H_

// The NATS client's whole interface comes with this header: only this
// folder's .cc files, and the tests, benchmarks and tools that link the
// client themselves, include it. Headers that the rest of the service
// includes use client_handles.h.

#include <nats/nats.h>

#include <memory>

#include "internal/infra/nats/client_handles.h"

namespace nats {

// Owning handles for the client's objects that are plain structures (its
// info and acknowledgement replies), released with the client's own destroy
// call.
template <typename T, void (*Destroy)(T*)>
struct ClientDeleter {
  void operator()(T* p) const noexcept { Destroy(p); }
};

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
