#include "internal/domain/chg.h"

#include "internal/domain/required.h"

namespace domain {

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
  if (Amendments.empty()) {
    return core::Error(core::Code::kInvalidArgument, "amendments are required");
  }
  return core::Ok();
}

void CHG::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  w.Member("category", Category);
  w.Member("aircraft_id", AircraftID);
  w.MemberIfNotEmpty("ssr_mode_and_code", SSRModeAndCode);
  w.Member("departure_airport", DepartureAirport);
  w.MemberIfNotEmpty("departure_time", DepartureTime);
  w.Member("destination_airport", DestinationAirport);
  w.MemberIfNotEmpty("other_info", OtherInfo);
  w.MemberIfNotEmpty("date_of_flight", DateOfFlight);
  w.Key("amendments");
  w.BeginArray();
  for (const Amendment& a : Amendments) {
    w.BeginObject();
    w.Member("field", a.Field);
    w.Member("value", a.Value);
    w.EndObject();
  }
  w.EndArray();
  w.MemberIfNotEmpty("message_number", MessageNumber);
  w.MemberIfNotEmpty("reference_data", ReferenceData);
  Adexp.WriteMembers(w);
  w.EndObject();
}

}  // namespace domain
