#include "internal/infra/nats/consumer/sequential.h"

#include <vector>

namespace nats::consumer {
namespace {

using logging::Field;
using namespace std::chrono_literals;

// A fetch that times out sooner than this did not really wait (a late
// status of an earlier pull request ends the next one at once); pausing a
// little keeps such returns from turning the loop into a busy spin.
constexpr auto kMinTimeoutPeriod = 5ms;

}  // namespace

void RestAfterEmptyFetch(std::stop_token stop, Parts& p, FetchEnd end,
                         Clock::time_point began,
                         Clock::time_point& last_sign) {
  if (end == FetchEnd::kTimedOut) {
    const auto took = p.clock.Now() - began;
    if (took < kMinTimeoutPeriod) {
      (void)p.clock.SleepUntil(stop, began + kMinTimeoutPeriod);
    }
    if (p.clock.Now() - last_sign >= p.options.idle_before_lookup &&
        p.source.Revive()) {
      last_sign = p.clock.Now();
    }
    return;
  }
  if (p.source.Revive()) last_sign = p.clock.Now();
  (void)p.clock.SleepUntil(stop, p.clock.Now() + p.options.fetch_error_pause);
}

End RunSequential(std::stop_token stop, Parts& p, int batch,
                  std::chrono::milliseconds wait) {
  SinglePath single(p);
  auto last_sign = p.clock.Now();
  while (!stop.stop_requested()) {
    if (p.options.observer) p.options.observer->Beat();
    Batch fetched;
    core::Error err;
    const auto began = p.clock.Now();
    const FetchEnd end = p.source.Fetch(batch, wait, fetched, err);
    if (end == FetchEnd::kMessages) {
      last_sign = p.clock.Now();
      if (p.options.observer) p.options.observer->JetStreamAnswered();
      p.hold.SetPeriod(InProgressPeriod(p.options, p.source.AckWait()));
      p.hold.Fetched(began);
      std::vector<const Delivery*> in_hand;
      in_hand.reserve(fetched.deliveries.size());
      for (const Delivery& d : fetched.deliveries) in_hand.push_back(&d);
      End done = End::kDone;
      for (size_t i = 0; i < in_hand.size() && done == End::kDone; ++i) {
        const std::span<const Delivery* const> rest =
            std::span<const Delivery* const>(in_hand).subspan(i);
        if (stop.stop_requested()) {
          done = End::kStopped;
          p.settler.HandBack(rest);
          break;
        }
        if (p.options.observer) p.options.observer->Received();
        done = single.Handle(stop, *rest.front(), rest);
        if (done == End::kStopped) p.settler.HandBack(rest);
      }
      // The batch's messages go with `fetched`: their acknowledgements
      // leave now, before the next pull request.
      p.settler.FlushAcks();
      if (done != End::kDone) return done;
      continue;
    }
    if (end == FetchEnd::kClosed || p.source.Closed()) return End::kClosed;
    if (end == FetchEnd::kFailed) {
      p.logger.Error("Failed to fetch messages", {Field::Err("error", err)});
      if (p.options.observer)
        p.options.observer->JetStreamFailed(err.Message());
    }
    RestAfterEmptyFetch(stop, p, end, began, last_sign);
  }
  return End::kStopped;
}

}  // namespace nats::consumer
