#ifndef INTERNAL_ADAPTER_MESSAGE_HANDLER_H_
#define INTERNAL_ADAPTER_MESSAGE_HANDLER_H_

#include <stop_token>
#include <string_view>
#include <utility>

#include "internal/core/error.h"

namespace adapter {

// What the consumer hands each raw telegram to. An error means the message
// is not to be acknowledged; its failure() kind tells the consumer whether
// to hold and retry it, redeliver it later or give it up.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual core::Status Handle(std::stop_token stop, std::string_view payload,
                              std::string_view msg_id) = 0;
  // The same delivery once more, after Handle (or a batch's attempt) failed
  // for it: the same work, without writing again the lines that tell of the
  // telegram itself (its parse outcome, a failed publish), so that a
  // telegram retried through an outage is told of once per delivery.
  virtual core::Status Retry(std::stop_token stop, std::string_view payload,
                             std::string_view msg_id) {
    return Handle(std::move(stop), payload, msg_id);
  }
};

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_MESSAGE_HANDLER_H_
