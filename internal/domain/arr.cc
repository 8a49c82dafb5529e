#include "internal/domain/arr.h"

namespace domain {

core::Status ARR::Validate() const {
  const struct {
    const std::string& value;
    const char* message;
  } required[] = {
      {Category, "category is required"},
      {AircraftID, "aircraft id is required"},
      {DepartureAirport, "departure airport is required"},
      {DepartureTime, "departure time is required"},
      {ArrivalAirport, "arrival airport is required"},
      {ArrivalTime, "arrival time is required"},
  };
  for (const auto& r : required) {
    if (r.value.empty()) {
      return core::Error(core::Code::kInvalidArgument, r.message);
    }
  }
  return core::Ok();
}

void ARR::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  w.Member("category", Category);
  w.Member("aircraft_id", AircraftID);
  w.Member("ssr_mode_and_code", SSRModeAndCode);
  w.Member("departure_airport", DepartureAirport);
  w.Member("departure_time", DepartureTime);
  w.Member("arrival_airport", ArrivalAirport);
  w.Member("arrival_time", ArrivalTime);
  w.Member("estimated_elapsed_time", EstimatedElapsedTime);
  w.Member("alternate_airport", AlternateAirport);
  w.Member("other_info", OtherInfo);
  w.EndObject();
}

}  // namespace domain
