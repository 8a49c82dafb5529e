/*
 * Checks a filed flight plan record and writes it as one JSON object, where optional strings are
 * dropped when empty and the required ones, together with the category, are written in every case.
 */
#include "internal/domain/fpl.h"

#include "internal/domain/required.h"

namespace domain {

using core::json_keys::operator""_key;

// The list holds references to the members and lives until the call returns, so no field is
// copied. Emptiness is the only test: a single space counts as present. Category is not in the
// list, so a plan that passes can still be written with an empty "category".
core::Status FPL::Validate() const {
  return RequireFields({
      {FlightNumber, "flight number is required"},
      {AircraftID, "aircraft id is required"},
      {SSRModeAndCode, "SSR mode and code is required"},
      {FlightRulesAndType, "flight rules and type is required"},
      {CruisingSpeedAndLevel, "cruising speed and level is required"},
      {DepartureAirport, "departure airport is required"},
      {DepartureTime, "departure time is required"},
      {Route, "route is required"},
      {DestinationAndTotalTime, "destination and total time is required"},
      {EstimatedArrivalTime, "estimated arrival time is required"},
      {PBN, "PBN is required"},
      {NavigationEquipment, "navigation equipment is required"},
      {EstimatedElapsedTime, "estimated elapsed time is required"},
      {SELCALCode, "SELCAL code is required"},
      {PerformanceCategory, "performance category is required"},
  });
}

void FPL::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  w.Member("category"_key, Category);
  w.Member("flight_number"_key, FlightNumber);
  // Third here, right after the flight number, whereas the modification, cancellation, departure
  // and delay writers put this key behind message_number.
  w.MemberIfNotEmpty("reference_data"_key, ReferenceData);
  w.Member("aircraft_id"_key, AircraftID);
  w.Member("ssr_mode_and_code"_key, SSRModeAndCode);
  w.Member("flight_rules_and_type"_key, FlightRulesAndType);
  w.Member("cruising_speed_and_level"_key, CruisingSpeedAndLevel);
  w.Member("departure_airport"_key, DepartureAirport);
  w.Member("departure_time"_key, DepartureTime);
  w.Member("route"_key, Route);
  w.Member("destination_and_total_time"_key, DestinationAndTotalTime);
  w.MemberIfNotEmpty("alternate_airport"_key, AlternateAirport);
  w.MemberIfNotEmpty("other_info"_key, OtherInfo);
  w.MemberIfNotEmpty("supplementary_info"_key, SupplementaryInfo);
  w.Member("estimated_arrival_time"_key, EstimatedArrivalTime);
  w.Member("pbn"_key, PBN);
  w.Member("navigation_equipment"_key, NavigationEquipment);
  w.Member("estimated_elapsed_time"_key, EstimatedElapsedTime);
  w.Member("selcal_code"_key, SELCALCode);
  w.MemberIfNotEmpty("register"_key, Register);
  w.Member("performance_category"_key, PerformanceCategory);
  w.MemberIfNotEmpty("reroute_information"_key, RerouteInformation);
  w.MemberIfNotEmpty("remarks"_key, Remarks);
  w.MemberIfNotEmpty("date_of_flight"_key, DateOfFlight);
  w.MemberIfNotEmpty("message_number"_key, MessageNumber);
  // Runs while the object is still open, so the ADEXP members join it after message_number.
  Adexp.WriteMembers(w);
  w.EndObject();
}

}  // namespace domain
