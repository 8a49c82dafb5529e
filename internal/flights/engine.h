#ifndef INTERNAL_FLIGHTS_ENGINE_H_
#define INTERNAL_FLIGHTS_ENGINE_H_

#include <span>
#include <string>
#include <vector>

#include "internal/core/instant.h"
#include "internal/flights/flight.h"

namespace flights {

// One telegram given to the engine.
struct InputMessage {
  std::string text;           // the raw telegram, envelope and all
  core::Instant received_at;  // time of receipt; resolves the filing time
  std::string name;           // a name for it (a file name), shown as "file"
};

// What a set of messages makes: the flights and the entries on none.
struct Result {
  // Ordered by EOBT, then aircraft identification, departure and
  // destination aerodrome, then the replay position of the flight plan
  // that made the flight. Flight::id is the index in this vector.
  std::vector<Flight> flights;
  // Orphans, ambiguous and unreadable messages, in replay order.
  std::vector<HistoryEntry> unlinked;
};

// Turns a set of messages into flights. The telegram's ATS message is read
// with the field-reading ("icao") reader; its filing time (origin line
// DDHHMM) is resolved against its time of receipt.
//
// The result is a function of the SET of messages: messages are grouped
// by (aircraft identification, departure aerodrome), groups joined by a
// modification that changes either, and each group is replayed in the
// order of the messages' own time (filing time, else receipt), then
// message type (FPL first), then name, then text. So any arrival order
// gives the same result. The same telegram given twice (byte-identical
// text) is one message: the copy is dropped, keeping the earliest receipt
// and the smallest name. Two telegrams that differ only in their envelope
// carry the same ATS message: the later one in replay order is recorded
// as role duplicate. Never fails; a message that cannot be read is an
// unlinked entry with reason unreadable (or invalid_date). No I/O; safe
// to call from several threads at once.
Result Replay(std::span<const InputMessage> messages);

}  // namespace flights

#endif  // INTERNAL_FLIGHTS_ENGINE_H_
