#include "internal/domain/arr.h"

#include "internal/domain/required.h"

namespace domain {

core::Status ARR::Validate() const {
  return RequireFields({
      {Category, "category is required"},
      {AircraftID, "aircraft id is required"},
      {DepartureAirport, "departure airport is required"},
      {DepartureTime, "departure time is required"},
      {ArrivalAirport, "arrival airport is required"},
      {ArrivalTime, "arrival time is required"},
  });
}

void ARR::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  w.Member("category", Category);
  w.Member("aircraft_id", AircraftID);
  w.Member("ssr_mode_and_code", SSRModeAndCode);
  w.Member("departure_airport", DepartureAirport);
  w.Member("departure_time", DepartureTime);
  w.Member("arrival_airport", ArrivalAirport);
  w.Member("arrival_time", ArrivalTime);
  w.Member("estimated_elapsed_time", EstimatedElapsedTime);
  w.Member("alternate_airport", AlternateAirport);
  w.Member("other_info", OtherInfo);
  w.MemberIfNotEmpty("date_of_flight", DateOfFlight);
  w.MemberIfNotEmpty("message_number", MessageNumber);
  w.MemberIfNotEmpty("reference_data", ReferenceData);
  w.MemberIfNotEmpty("planned_destination", PlannedDestination);
  w.MemberIfNotEmpty("arrival_aerodrome_name", ArrivalAerodromeName);
  Adexp.WriteMembers(w);
  w.EndObject();
}

}  // namespace domain
