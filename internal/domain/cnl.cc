/*
 * Checks a cancellation record and writes it as one JSON object, the four strings that Validate
 * requires being the ones WriteJson writes even when empty.
 */
#include "internal/domain/cnl.h"

#include "internal/domain/required.h"

namespace domain {

using core::json_keys::operator""_key;

// List order decides which message wins: with AircraftID and DestinationAirport both empty, the
// result is "aircraft id is required".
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
  w.Member("category"_key, Category);
  w.Member("aircraft_id"_key, AircraftID);
  w.Member("departure_airport"_key, DepartureAirport);
  w.Member("destination_airport"_key, DestinationAirport);
  w.MemberIfNotEmpty("other_info"_key, OtherInfo);
  w.MemberIfNotEmpty("date_of_flight"_key, DateOfFlight);
  w.MemberIfNotEmpty("message_number"_key, MessageNumber);
  w.MemberIfNotEmpty("reference_data"_key, ReferenceData);
  Adexp.WriteMembers(w);
  w.EndObject();
}

}  // namespace domain
