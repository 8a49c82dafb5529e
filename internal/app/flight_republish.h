#ifndef INTERNAL_APP_FLIGHT_REPUBLISH_H_
#define INTERNAL_APP_FLIGHT_REPUBLISH_H_

#include <functional>
#include <span>
#include <stop_token>
#include <vector>

#include "internal/adapter/flight_linker.h"
#include "internal/core/error.h"

namespace app {

// The linking store of the single-telegram path. A telegram handled there
// may have been linked before its last try ended (a redelivery after a
// crash, a batch whose flight changes were not all published), and linking
// it again then changes nothing, so the changes of the first link would
// never be published. When the link changes nothing, this one answers the
// current rows of the telegram's flights instead (as the store gave them
// with the link, else as `current` answers): published
// again under the same "<flight_id>:<version>", they are dropped by the
// stream as repeats when they were stored already. Borrows `inner`.
class RepublishingLinker : public adapter::LinkingStore {
 public:
  using Current =
      std::function<core::Result<std::vector<adapter::FlightChange>>(
          std::stop_token, std::span<const domain::ParsedMessage>)>;

  RepublishingLinker(adapter::LinkingStore& inner, Current current)
      : inner_(inner), current_(std::move(current)) {}

  // inner.InsertAndLink; when it links with no change, the current rows
  // (current's error as the link's). Errors: inner's, unchanged.
  core::Result<Linked> InsertAndLink(
      std::stop_token stop, const domain::ParsedMessage& msg) override {
    core::Result<Linked> linked = inner_.InsertAndLink(stop, msg);
    if (!linked || !linked->link || !linked->changes.empty()) return linked;
    if (linked->current) {
      linked->changes = std::move(*linked->current);
      linked->current.reset();
      return linked;
    }
    core::Result<std::vector<adapter::FlightChange>> now =
        current_(stop, std::span(&msg, 1));
    if (!now) return Linked{std::move(now).error(), {}};
    return Linked{core::Ok(), std::move(*now)};
  }

  // inner.StoreAndLink, unchanged.
  core::Result<LinkedBatch> StoreAndLink(
      std::stop_token stop,
      std::span<const domain::ParsedMessage> msgs) override {
    return inner_.StoreAndLink(std::move(stop), msgs);
  }

 private:
  adapter::LinkingStore& inner_;
  const Current current_;
};

}  // namespace app

#endif  // INTERNAL_APP_FLIGHT_REPUBLISH_H_
