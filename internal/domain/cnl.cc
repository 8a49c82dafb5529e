#include "internal/domain/cnl.h"

#include "internal/domain/required.h"

namespace domain {

core::Status CNL::Validate() const {
  return RequireFields({
      {Category, "telegram category is required"},
      {AircraftID, "aircraft id is required"},
      {DepartureAirport, "departure airport is required"},
      {DestinationAirport, "destination airport is required"},
  });
}

void CNL::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  w.Member("category", Category);
  w.Member("aircraft_id", AircraftID);
  w.Member("departure_airport", DepartureAirport);
  w.Member("destination_airport", DestinationAirport);
  w.MemberIfNotEmpty("other_info", OtherInfo);
  w.MemberIfNotEmpty("date_of_flight", DateOfFlight);
  w.MemberIfNotEmpty("message_number", MessageNumber);
  w.MemberIfNotEmpty("reference_data", ReferenceData);
  Adexp.WriteMembers(w);
  w.EndObject();
}

}  // namespace domain
