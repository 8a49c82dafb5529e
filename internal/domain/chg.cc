/*
 * Checks a modification record for completeness and writes it as one JSON object; the two are
 * independent, so WriteJson also serialises a record that Validate would reject, with its missing
 * required strings written as empty ones.
 */
#include "internal/domain/chg.h"

#include "internal/domain/required.h"

namespace domain {

using core::json_keys::operator""_key;

core::Status CHG::Validate() const {
  if (auto st = RequireFields({
          {Category, "telegram category is required"},
          {AircraftID, "aircraft id is required"},
          {DepartureAirport, "departure airport is required"},
          {DestinationAirport, "destination airport is required"},
      });
      !st) {
    return st;
  }
  // RequireFields takes strings only, so the list is tested apart, and last: a record lacking both
  // the aircraft id and the amendments reports the aircraft id.
  if (Amendments.empty()) {
    return core::Error(core::Code::kInvalidArgument, "amendments are required");
  }
  return core::Ok();
}

void CHG::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  w.Member("category"_key, Category);
  w.Member("aircraft_id"_key, AircraftID);
  w.MemberIfNotEmpty("ssr_mode_and_code"_key, SSRModeAndCode);
  w.Member("departure_airport"_key, DepartureAirport);
  w.MemberIfNotEmpty("departure_time"_key, DepartureTime);
  w.Member("destination_airport"_key, DestinationAirport);
  w.MemberIfNotEmpty("other_info"_key, OtherInfo);
  w.MemberIfNotEmpty("date_of_flight"_key, DateOfFlight);
  w.Key("amendments"_key);
  w.BeginArray();
  // Elements keep the message's order, and one with an empty Value still gets both keys.
  for (const Amendment& a : Amendments) {
    w.BeginObject();
    w.Member("field"_key, a.Field);
    w.Member("value"_key, a.Value);
    w.EndObject();
  }
  w.EndArray();
  w.MemberIfNotEmpty("message_number"_key, MessageNumber);
  w.MemberIfNotEmpty("reference_data"_key, ReferenceData);
  Adexp.WriteMembers(w);
  w.EndObject();
}

}  // namespace domain
