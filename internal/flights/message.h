#ifndef INTERNAL_FLIGHTS_MESSAGE_H_
#define INTERNAL_FLIGHTS_MESSAGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/instant.h"
#include "internal/domain/chg.h"
#include "internal/flights/flight.h"

namespace flights {

// The message types the engine links, in the order that breaks a tie of
// time in the replay (a plan before what refers to it).
enum class Kind { kFpl, kChg, kDla, kDep, kArr, kCnl, kOther };

// What the engine needs of one telegram, read once.
struct FlightMessage {
  Kind kind = Kind::kOther;
  std::string category;  // "FPL", ..., or the type of an unreadable one
  Reason unreadable = Reason::kNone;  // kUnreadable or kInvalidDate if so

  std::string aircraft_id;                    // 7a
  std::string departure;                      // 13a
  std::string destination;                    // 16a, empty in an ARR without 16
  std::optional<int> time;                    // 13b, minutes of the day
  std::string dof;                            // 18 DOF/, YYMMDD, "" when none
  std::string ifplid;                         // the IFPS plan id when given
  Plan plan;                                  // FPL
  std::vector<domain::Amendment> amendments;  // CHG
  std::string arrival_aerodrome;              // ARR 17a
  std::string arrival_name;                   // ARR 17c
  std::optional<int> arrival_time;            // ARR 17b

  std::optional<core::Instant> filed_at;  // resolved filing time
  bool filing_time_invalid = false;       // given, but names no instant
  int64_t event_time = 0;  // filing time, else receipt (Unix seconds)
  std::string body;        // the ATS message, for duplicates
  std::string name;
  std::string text;  // the raw telegram, the last tie-break
};

// Reads a telegram with the field-reading reader. Never fails: a telegram
// without a readable FPL, CHG, DLA, CNL, DEP or ARR has kind kOther and
// `unreadable` set.
FlightMessage ReadFlightMessage(std::string_view text, core::Instant received,
                                const std::string& name);

// True when `a` is replayed before `b`: event time, kind, name, text.
bool ReplaysBefore(const FlightMessage& a, const FlightMessage& b);

}  // namespace flights

#endif  // INTERNAL_FLIGHTS_MESSAGE_H_
