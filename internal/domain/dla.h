#ifndef INTERNAL_DOMAIN_DLA_H_
#define INTERNAL_DOMAIN_DLA_H_

#include <string>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/domain/adexp.h"

namespace domain {

// Delay body record. Its ArrivalTime is written under the JSON key
// "estimated_elapsed_time".
struct DLA {
  std::string Category;
  std::string AircraftID;
  std::string SSRModeAndCode;
  std::string DepartureAirport;
  std::string NewDepartureTime;
  std::string ArrivalAirport;
  std::string ArrivalTime;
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

  friend bool operator==(const DLA&, const DLA&) = default;
};

}  // namespace domain

#endif  // INTERNAL_DOMAIN_DLA_H_
