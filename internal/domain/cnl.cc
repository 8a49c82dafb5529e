#include "internal/domain/cnl.h"

namespace domain {

core::Status CNL::Validate() const {
  const struct {
    const std::string& value;
    const char* message;
  } required[] = {
      {Category, "telegram category is required"},
      {AircraftID, "aircraft id is required"},
      {DepartureAirport, "departure airport is required"},
      {DestinationAirport, "destination airport is required"},
  };
  for (const auto& r : required) {
    if (r.value.empty()) {
      return core::Error(core::Code::kInvalidArgument, r.message);
    }
  }
  return core::Ok();
}

void CNL::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  w.Member("category", Category);
  w.Member("aircraft_id", AircraftID);
  w.Member("departure_airport", DepartureAirport);
  w.Member("destination_airport", DestinationAirport);
  w.MemberIfNotEmpty("other_info", OtherInfo);
  w.EndObject();
}

}  // namespace domain
