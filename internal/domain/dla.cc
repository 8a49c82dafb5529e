/*
 * Checks a delay record and writes it as one JSON object; neither the new departure time nor the
 * arrival time is required, so a record without them passes Validate and its JSON lacks both keys.
 */
#include "internal/domain/dla.h"

#include "internal/domain/required.h"

namespace domain {

using core::json_keys::operator""_key;

// Stops at the first empty string: with both airports missing, only "departure airport is
// required" is reported.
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
  w.Member("category"_key, Category);
  w.Member("aircraft_id"_key, AircraftID);
  w.MemberIfNotEmpty("ssr_mode_and_code"_key, SSRModeAndCode);
  w.Member("departure_airport"_key, DepartureAirport);
  w.MemberIfNotEmpty("new_departure_time"_key, NewDepartureTime);
  w.Member("arrival_airport"_key, ArrivalAirport);
  // The delay record's arrival time is published under this key.
  w.MemberIfNotEmpty("estimated_elapsed_time"_key, ArrivalTime);
  w.MemberIfNotEmpty("other_info"_key, OtherInfo);
  w.MemberIfNotEmpty("date_of_flight"_key, DateOfFlight);
  w.MemberIfNotEmpty("message_number"_key, MessageNumber);
  w.MemberIfNotEmpty("reference_data"_key, ReferenceData);
  Adexp.WriteMembers(w);
  w.EndObject();
}

}  // namespace domain
