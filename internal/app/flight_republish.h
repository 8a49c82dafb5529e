#ifndef INTERNAL_APP_FLIGHT_REPUBLISH_H_
#define INTERNAL_APP_FLIGHT_REPUBLISH_H_

#include <functional>
#include <span>
#include <stop_token>
#include <vector>

#include "internal/adapter/flight_linker.h"
#include "internal/core/error.h"

namespace app {

// The linker of the single-telegram path. A telegram handled there may have
// been linked before its last try ended (a redelivery after a crash, a
// batch whose flight changes were not all published), and linking it again
// then changes nothing, so the changes of the first link would never be
// published. When the link changes nothing, this one answers the current
// rows of the telegrams' flights (`current`) instead: published again under
// the same "<flight_id>:<version>", they are dropped by the stream as
// repeats when they were stored already. Borrows `inner`.
class RepublishingLinker : public adapter::FlightLinker {
 public:
  using Current =
      std::function<core::Result<std::vector<adapter::FlightChange>>(
          std::stop_token, std::span<const domain::ParsedMessage>)>;

  RepublishingLinker(adapter::FlightLinker& inner, Current current)
      : inner_(inner), current_(std::move(current)) {}

  // inner.Link; when it succeeds with no change, current's answer. Errors:
  // either's, unchanged.
  core::Result<std::vector<adapter::FlightChange>> Link(
      std::stop_token stop,
      std::span<const domain::ParsedMessage> records) override {
    auto changes = inner_.Link(stop, records);
    if (!changes || !changes->empty()) return changes;
    return current_(stop, records);
  }

 private:
  adapter::FlightLinker& inner_;
  const Current current_;
};

}  // namespace app

#endif  // INTERNAL_APP_FLIGHT_REPUBLISH_H_
