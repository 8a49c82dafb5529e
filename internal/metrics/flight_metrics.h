#ifndef INTERNAL_METRICS_FLIGHT_METRICS_H_
#define INTERNAL_METRICS_FLIGHT_METRICS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/adapter/flight_linker.h"
#include "internal/core/error.h"
#include "internal/metrics/registry.h"
#include "internal/metrics/telegram_metrics.h"

namespace metrics {

// The flight stage's metrics, registered in a registry that must outlive
// this record: telegram_flights_linked_total{role}, the histogram
// telegram_flight_link_seconds and the gauge telegram_flights{state}.
// Safe for use from any thread.
class FlightMetrics {
 public:
  explicit FlightMetrics(Registry& registry);

  // The linked counter of `role` ("applied", "orphan", ..., "unlinked").
  Counter& Linked(std::string_view role);
  // Sets the flights gauge of every state in `counts`, and of every state
  // set before but missing now to zero.
  void SetStates(std::span<const std::pair<std::string, int64_t>> counts);

  Histogram& link_seconds;

 private:
  Registry& registry_;
  std::mutex mu_;  // guards states_
  std::map<std::string, Gauge*, std::less<>> states_;
};

// Times each call of the store it wraps as a link (the telegrams' rows are
// written in the same transaction), and counts a single telegram's row as
// stored as the instrumented repository does; passes the call on unchanged.
// Borrows the store and the metrics.
class InstrumentedLinkingStore : public adapter::LinkingStore {
 public:
  InstrumentedLinkingStore(adapter::LinkingStore& inner, FlightMetrics& m,
                           TelegramMetrics& telegrams)
      : inner_(inner), m_(m), telegrams_(telegrams) {}
  core::Result<Linked> InsertAndLink(std::stop_token stop,
                                     const domain::ParsedMessage& msg) override;
  core::Result<LinkedBatch> StoreAndLink(
      std::stop_token stop,
      std::span<const domain::ParsedMessage> msgs) override;

 private:
  adapter::LinkingStore& inner_;
  FlightMetrics& m_;
  TelegramMetrics& telegrams_;
};

// Counts of flights by state, as the store answers them.
using StateCounts = std::vector<std::pair<std::string, int64_t>>;

// Refreshes the flights gauge from `count` on a thread of its own: at once,
// then every `period`, so that the database is asked at most once a period
// whatever the scrapes. A failed count leaves the gauge as it was. `count`
// is called on that thread only; destroying the refresher stops it (the
// stop token given to `count` asks a query in progress to end) and joins.
class FlightStateRefresher {
 public:
  using Count = std::function<core::Result<StateCounts>(std::stop_token)>;

  FlightStateRefresher(FlightMetrics& m, Count count,
                       std::chrono::milliseconds period);

 private:
  FlightMetrics& m_;
  const Count count_;
  const std::chrono::milliseconds period_;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace metrics

#endif  // INTERNAL_METRICS_FLIGHT_METRICS_H_
