#ifndef INTERNAL_ADAPTER_REPOSITORY_H_
#define INTERNAL_ADAPTER_REPOSITORY_H_

#include <span>
#include <stop_token>

#include "internal/core/error.h"
#include "internal/domain/aviation.h"

namespace adapter {

// The processor's port to storage. The records are only read. The stop
// token is the caller's cancellation and bounds the database work.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual core::Status InsertOne(std::stop_token stop,
                                 const domain::ParsedMessage& msg) = 0;
  virtual core::Status InsertBatch(
      std::stop_token stop, std::span<const domain::ParsedMessage> msgs) = 0;
};

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_REPOSITORY_H_
