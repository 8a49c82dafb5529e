#ifndef INTERNAL_DOMAIN_REQUIRED_H_
#define INTERNAL_DOMAIN_REQUIRED_H_

#include <initializer_list>
#include <string>

#include "internal/core/error.h"

namespace domain {

// One field that a complete body record must carry, and the message that
// reports it missing.
struct RequiredField {
  const std::string& value;
  const char* message;
};

// Success when every field is non-empty, else the plain message of the
// first empty one in list order.
inline core::Status RequireFields(std::initializer_list<RequiredField> fields) {
  for (const RequiredField& f : fields) {
    if (f.value.empty()) {
      return core::Error(core::Code::kInvalidArgument, f.message);
    }
  }
  return core::Ok();
}

}  // namespace domain

#endif  // INTERNAL_DOMAIN_REQUIRED_H_
