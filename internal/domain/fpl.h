#ifndef INTERNAL_DOMAIN_FPL_H_
#define INTERNAL_DOMAIN_FPL_H_

#include <string>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/domain/adexp.h"

namespace domain {

// Filed flight plan body record. All fields are text; empty means absent.
struct FPL {
  std::string Category;
  std::string FlightNumber;
  std::string ReferenceData;
  std::string AircraftID;
  std::string SSRModeAndCode;
  std::string FlightRulesAndType;
  std::string CruisingSpeedAndLevel;
  std::string DepartureAirport;
  std::string DepartureTime;
  std::string Route;
  std::string DestinationAndTotalTime;
  std::string AlternateAirport;
  std::string OtherInfo;
  std::string SupplementaryInfo;
  std::string EstimatedArrivalTime;
  std::string PBN;
  std::string NavigationEquipment;
  std::string EstimatedElapsedTime;
  std::string SELCALCode;
  std::string Register;
  std::string PerformanceCategory;
  std::string RerouteInformation;
  std::string Remarks;

  // Filled only by the field-reading profile; left out of the JSON when
  // empty.
  std::string DateOfFlight;   // DOF of field 18, YYMMDD
  std::string MessageNumber;  // field 3b

  // Set only for a record read from an ADEXP message; its members follow
  // the others in the JSON.
  AdexpData Adexp{};

  // Success when every required field is non-empty, else the message of the
  // first missing one ("flight number is required", ...).
  core::Status Validate() const;
  // Writes the record's JSON object (keys in field order, optional keys
  // left out when empty).
  void WriteJson(core::JsonWriter& w) const;

  friend bool operator==(const FPL&, const FPL&) = default;
};

}  // namespace domain

#endif  // INTERNAL_DOMAIN_FPL_H_
