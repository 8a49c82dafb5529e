#ifndef INTERNAL_ADAPTER_PUBLISHER_H_
#define INTERNAL_ADAPTER_PUBLISHER_H_

#include "internal/core/error.h"
#include "internal/domain/aviation.h"

namespace adapter {

// The processor's port to publication: publishes the record's JSON form.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual core::Status Publish(const domain::ParsedMessage& msg) = 0;
};

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_PUBLISHER_H_
