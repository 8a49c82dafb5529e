/*
 * Checks a departure record and writes it as one JSON object, in which the six strings that
 * Validate requires have their keys in every case and the others only when filled.
 */
#include "internal/domain/dep.h"

#include "internal/domain/required.h"

namespace domain {

using core::json_keys::operator""_key;

// Tests presence, not form: a departure time of "9999" passes. With several fields empty, the
// earliest in the list is reported.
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
  w.Member("category"_key, Category);
  w.Member("aircraft_id"_key, AircraftID);
  w.MemberIfNotEmpty("ssr_mode_and_code"_key, SSRModeAndCode);
  w.Member("departure_airport"_key, DepartureAirport);
  w.Member("departure_time"_key, DepartureTime);
  w.Member("destination"_key, Destination);
  w.Member("estimated_elapsed_time"_key, EstimatedElapsedTime);
  w.MemberIfNotEmpty("alternate_airport"_key, AlternateAirport);
  w.MemberIfNotEmpty("other_info"_key, OtherInfo);
  w.MemberIfNotEmpty("date_of_flight"_key, DateOfFlight);
  w.MemberIfNotEmpty("message_number"_key, MessageNumber);
  w.MemberIfNotEmpty("reference_data"_key, ReferenceData);
  // Must come before EndObject, so that the ADEXP members land inside this object.
  Adexp.WriteMembers(w);
  w.EndObject();
}

}  // namespace domain
