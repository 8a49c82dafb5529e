#include "internal/domain/dep.h"

#include "internal/domain/required.h"

namespace domain {

core::Status DEP::Validate() const {
  return RequireFields({
      {Category, "telegram category is required"},
      {AircraftID, "aircraft id is required"},
      {DepartureAirport, "departure airport is required"},
      {DepartureTime, "departure time is required"},
      {Destination, "destination is required"},
      {EstimatedElapsedTime, "estimated elapsed time is required"},
  });
}

void DEP::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  w.Member("category", Category);
  w.Member("aircraft_id", AircraftID);
  w.MemberIfNotEmpty("ssr_mode_and_code", SSRModeAndCode);
  w.Member("departure_airport", DepartureAirport);
  w.Member("departure_time", DepartureTime);
  w.Member("destination", Destination);
  w.Member("estimated_elapsed_time", EstimatedElapsedTime);
  w.MemberIfNotEmpty("alternate_airport", AlternateAirport);
  w.MemberIfNotEmpty("other_info", OtherInfo);
  w.MemberIfNotEmpty("date_of_flight", DateOfFlight);
  w.MemberIfNotEmpty("message_number", MessageNumber);
  w.MemberIfNotEmpty("reference_data", ReferenceData);
  Adexp.WriteMembers(w);
  w.EndObject();
}

}  // namespace domain
