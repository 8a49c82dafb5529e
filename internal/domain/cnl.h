/*
 * Declares the cancellation record as plain text fields, an empty string meaning absent, with a
 * completeness check and a JSON writer.
 */
#ifndef INTERNAL_DOMAIN_CNL_H_
#define INTERNAL_DOMAIN_CNL_H_

#include <string>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"

namespace domain {

// Cancellation body record.
struct CNL {
  std::string Category;
  std::string AircraftID;
  std::string DepartureAirport;
  std::string DestinationAirport;
  // Optional: Validate does not ask for it, and its key is left out when empty.
  std::string OtherInfo;

  core::Status Validate() const;
  void WriteJson(core::JsonWriter& w) const;

  friend bool operator==(const CNL&, const CNL&) = default;
};

}  // namespace domain

#endif  // INTERNAL_DOMAIN_CNL_H_
