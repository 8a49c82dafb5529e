#ifndef INTERNAL_ADAPTER_FLIGHT_LINKER_H_
#define INTERNAL_ADAPTER_FLIGHT_LINKER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/adapter/batch_store.h"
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

// The processor's port to storage when the flight stage is on: stores
// telegrams and links them to their flights together, so that a telegram's
// row and its flights cost one commit. A failure to link never keeps a
// telegram's row out: the row is then stored alone and the link's error
// given apart.
class LinkingStore {
 public:
  // A store that succeeded: `link` tells whether the telegrams were linked
  // too, and `changes` are the flights whose rows changed (as Link's).
  // `current`, when the store knows it without asking again, is the
  // telegram's flight as it stands after the link, changed or not.
  struct Linked {
    core::Status link;
    std::vector<FlightChange> changes;
    std::optional<std::vector<FlightChange>> current = std::nullopt;
  };
  struct LinkedBatch {
    std::vector<StoreOutcome> outcomes;  // as BatchStore::Store's
    core::Status link;
    std::vector<FlightChange> changes;
  };

  virtual ~LinkingStore() = default;

  // Repository::InsertOne and FlightLinker::Link of `msg`. Errors are the
  // insert's: nothing was stored.
  virtual core::Result<Linked> InsertAndLink(
      std::stop_token stop, const domain::ParsedMessage& msg) = 0;

  // BatchStore::Store of `msgs`, then Link of the records inserted now.
  // Errors are the store's: nothing was stored.
  virtual core::Result<LinkedBatch> StoreAndLink(
      std::stop_token stop, std::span<const domain::ParsedMessage> msgs) = 0;
};

// Where flight changes go.
class FlightPublisher {
 public:
  // The changes of one Send on their way to the stream.
  class Sent {
   public:
    virtual ~Sent() = default;
    // Waits until the stream answered every change, at most the JetStream
    // request wait; the first failure, with its kind, if any.
    virtual core::Status Wait() = 0;
  };

  virtual ~FlightPublisher() = default;

  // Publishes each change with Nats-Msg-Id "<flight_id>:<version>", in
  // order, without waiting for the stream's answers. Never null.
  virtual std::unique_ptr<Sent> Send(std::span<const FlightChange> changes) = 0;

  // Send and Wait.
  core::Status Publish(std::span<const FlightChange> changes) {
    if (changes.empty()) return core::Ok();
    return Send(changes)->Wait();
  }
};

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_FLIGHT_LINKER_H_
