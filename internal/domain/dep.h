#ifndef INTERNAL_DOMAIN_DEP_H_
#define INTERNAL_DOMAIN_DEP_H_

#include <string>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/domain/adexp.h"

namespace domain {

// Departure body record.
struct DEP {
  std::string Category;
  std::string AircraftID;
  std::string SSRModeAndCode;
  std::string DepartureAirport;
  std::string DepartureTime;
  std::string Destination;
  std::string EstimatedElapsedTime;
  std::string AlternateAirport;
  std::string OtherInfo;

  // Filled only by the field-reading profile; left out of the JSON when
  // empty.
  std::string DateOfFlight;   // DOF of field 18, YYMMDD
  std::string MessageNumber;  // field 3b
  std::string ReferenceData;  // field 3c

  // Set only for a record read from an ADEXP message; its members follow
  // the others in the JSON.
  AdexpData Adexp{};

  core::Status Validate() const;
  void WriteJson(core::JsonWriter& w) const;

  friend bool operator==(const DEP&, const DEP&) = default;
};

}  // namespace domain

#endif  // INTERNAL_DOMAIN_DEP_H_
