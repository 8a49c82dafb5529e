#ifndef INTERNAL_DOMAIN_CHG_H_
#define INTERNAL_DOMAIN_CHG_H_

#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/domain/adexp.h"

namespace domain {

// One amendment of a modification message: the number of the changed field
// and its new content, as in "9/B738/M".
struct Amendment {
  std::string Field;
  std::string Value;

  friend bool operator==(const Amendment&, const Amendment&) = default;
};

// Modification body record. Only the field-reading profile produces it.
struct CHG {
  std::string Category;
  std::string AircraftID;
  std::string SSRModeAndCode;
  std::string DepartureAirport;
  std::string DepartureTime;
  std::string DestinationAirport;
  std::string OtherInfo;
  std::string DateOfFlight;
  std::vector<Amendment> Amendments;  // in message order
  std::string MessageNumber;
  std::string ReferenceData;

  // Set only for a record read from an ADEXP message; its members follow
  // the others in the JSON.
  AdexpData Adexp{};

  // Success when category, aircraft id, departure and destination airport
  // and at least one amendment are present, else the first missing one's
  // message.
  core::Status Validate() const;
  // category, aircraft_id, departure_airport, destination_airport and
  // amendments (an array of {"field","value"} objects) are always written;
  // the other keys only when non-empty.
  void WriteJson(core::JsonWriter& w) const;

  friend bool operator==(const CHG&, const CHG&) = default;
};

}  // namespace domain

#endif  // INTERNAL_DOMAIN_CHG_H_
