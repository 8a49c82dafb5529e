#ifndef INTERNAL_ADAPTER_FLIGHT_LINKER_H_
#define INTERNAL_ADAPTER_FLIGHT_LINKER_H_

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/domain/aviation.h"

namespace adapter {

// One flight whose stored row changed: what is published for it.
struct FlightChange {
  std::string flight_id;  // uuid text
  int64_t version = 0;    // the row's version after the change
  // The flight's JSON as telegram-flights replay prints it, with
  // "flight_id" and "version" added.
  std::string json;
};

// The processor's port to the stored flights. A telegram is linked after
// its own row is stored and before its record is published.
class FlightLinker {
 public:
  virtual ~FlightLinker() = default;

  // Links the stored telegrams of `records` to their flights: for each
  // (aircraft id, departure aerodrome) group they touch, in one transaction
  // per call, under a lock of that group, the group's stored messages are
  // replayed and the changed flights and message roles written. A telegram
  // that names no flight is recorded as unlinked, never an error. Returns
  // the flights whose rows changed, each once, in a fixed order. Errors
  // carry the failure kind of the store (transient: the database cannot
  // answer now). `stop` bounds the database work.
  virtual core::Result<std::vector<FlightChange>> Link(
      std::stop_token stop, std::span<const domain::ParsedMessage> records) = 0;
};

// Where flight changes go.
class FlightPublisher {
 public:
  virtual ~FlightPublisher() = default;
  // Publishes one change with Nats-Msg-Id "<flight_id>:<version>" and
  // waits for the stream's acknowledgement. Errors carry the failure kind.
  virtual core::Status Publish(const FlightChange& change) = 0;
};

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_FLIGHT_LINKER_H_
