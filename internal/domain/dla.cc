#include "internal/domain/dla.h"

#include "internal/domain/required.h"

namespace domain {

core::Status DLA::Validate() const {
  return RequireFields({
      {Category, "telegram category is required"},
      {AircraftID, "aircraft id is required"},
      {DepartureAirport, "departure airport is required"},
      {ArrivalAirport, "arrival airport is required"},
  });
}

void DLA::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  w.Member("category", Category);
  w.Member("aircraft_id", AircraftID);
  w.MemberIfNotEmpty("ssr_mode_and_code", SSRModeAndCode);
  w.Member("departure_airport", DepartureAirport);
  w.MemberIfNotEmpty("new_departure_time", NewDepartureTime);
  w.Member("arrival_airport", ArrivalAirport);
  // The delay record's arrival time is published under this key.
  w.MemberIfNotEmpty("estimated_elapsed_time", ArrivalTime);
  w.MemberIfNotEmpty("other_info", OtherInfo);
  w.MemberIfNotEmpty("date_of_flight", DateOfFlight);
  w.MemberIfNotEmpty("message_number", MessageNumber);
  w.MemberIfNotEmpty("reference_data", ReferenceData);
  Adexp.WriteMembers(w);
  w.EndObject();
}

}  // namespace domain
