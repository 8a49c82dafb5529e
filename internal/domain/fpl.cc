#include "internal/domain/fpl.h"

#include "internal/domain/required.h"

namespace domain {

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
  w.Member("category", Category);
  w.Member("flight_number", FlightNumber);
  w.MemberIfNotEmpty("reference_data", ReferenceData);
  w.Member("aircraft_id", AircraftID);
  w.Member("ssr_mode_and_code", SSRModeAndCode);
  w.Member("flight_rules_and_type", FlightRulesAndType);
  w.Member("cruising_speed_and_level", CruisingSpeedAndLevel);
  w.Member("departure_airport", DepartureAirport);
  w.Member("departure_time", DepartureTime);
  w.Member("route", Route);
  w.Member("destination_and_total_time", DestinationAndTotalTime);
  w.MemberIfNotEmpty("alternate_airport", AlternateAirport);
  w.MemberIfNotEmpty("other_info", OtherInfo);
  w.MemberIfNotEmpty("supplementary_info", SupplementaryInfo);
  w.Member("estimated_arrival_time", EstimatedArrivalTime);
  w.Member("pbn", PBN);
  w.Member("navigation_equipment", NavigationEquipment);
  w.Member("estimated_elapsed_time", EstimatedElapsedTime);
  w.Member("selcal_code", SELCALCode);
  w.MemberIfNotEmpty("register", Register);
  w.Member("performance_category", PerformanceCategory);
  w.MemberIfNotEmpty("reroute_information", RerouteInformation);
  w.MemberIfNotEmpty("remarks", Remarks);
  w.MemberIfNotEmpty("date_of_flight", DateOfFlight);
  w.MemberIfNotEmpty("message_number", MessageNumber);
  Adexp.WriteMembers(w);
  w.EndObject();
}

}  // namespace domain
