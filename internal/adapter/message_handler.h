#ifndef INTERNAL_ADAPTER_MESSAGE_HANDLER_H_
#define INTERNAL_ADAPTER_MESSAGE_HANDLER_H_

#include <stop_token>
#include <string_view>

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
};

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_MESSAGE_HANDLER_H_
