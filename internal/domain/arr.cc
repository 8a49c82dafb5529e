/*
 * Checks an arrival record for its required fields and writes it as one JSON object. The two steps
 * are independent: WriteJson does not validate, so an incomplete record is still written, with
 * empty strings under its fixed keys.
 */
#include "internal/domain/arr.h"

#include "internal/domain/required.h"

namespace domain {

using core::json_keys::operator""_key;

// The order of the list matters: a record without either time is reported as lacking its departure
// time.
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
  w.Member("category"_key, Category);
  w.Member("aircraft_id"_key, AircraftID);
  w.Member("ssr_mode_and_code"_key, SSRModeAndCode);
  w.Member("departure_airport"_key, DepartureAirport);
  w.Member("departure_time"_key, DepartureTime);
  w.Member("arrival_airport"_key, ArrivalAirport);
  w.Member("arrival_time"_key, ArrivalTime);
  w.Member("estimated_elapsed_time"_key, EstimatedElapsedTime);
  w.Member("alternate_airport"_key, AlternateAirport);
  w.Member("other_info"_key, OtherInfo);
  w.MemberIfNotEmpty("date_of_flight"_key, DateOfFlight);
  w.MemberIfNotEmpty("message_number"_key, MessageNumber);
  w.MemberIfNotEmpty("reference_data"_key, ReferenceData);
  w.MemberIfNotEmpty("planned_destination"_key, PlannedDestination);
  w.MemberIfNotEmpty("arrival_aerodrome_name"_key, ArrivalAerodromeName);
  // Adds members to the object still open here, so it must come before EndObject; without a title
  // it adds none.
  Adexp.WriteMembers(w);
  w.EndObject();
}

}  // namespace domain
