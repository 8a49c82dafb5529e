#ifndef INTERNAL_DOMAIN_ARR_H_
#define INTERNAL_DOMAIN_ARR_H_

#include <string>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/domain/adexp.h"

namespace domain {

// Arrival body record; its JSON form always holds its first ten keys.
struct ARR {
  std::string Category;
  std::string AircraftID;
  std::string SSRModeAndCode;
  std::string DepartureAirport;
  std::string DepartureTime;
  std::string ArrivalAirport;
  std::string ArrivalTime;
  std::string EstimatedElapsedTime;
  std::string AlternateAirport;
  std::string OtherInfo;

  // Filled only by the field-reading profile; left out of the JSON when
  // empty.
  std::string DateOfFlight;          // DOF of field 18, YYMMDD
  std::string MessageNumber;         // field 3b
  std::string ReferenceData;         // field 3c
  std::string PlannedDestination;    // field 16 of a diverted flight
  std::string ArrivalAerodromeName;  // field 17c

  // Set only for a record read from an ADEXP message; its members follow
  // the others in the JSON.
  AdexpData Adexp{};

  core::Status Validate() const;
  void WriteJson(core::JsonWriter& w) const;

  friend bool operator==(const ARR&, const ARR&) = default;
};

}  // namespace domain

#endif  // INTERNAL_DOMAIN_ARR_H_
