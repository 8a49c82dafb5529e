/*
 * Feeds the flight metrics from two sides. The store wrapper times each call to the inner store
 * and returns its answer, while the refresher's thread periodically runs a count query and passes
 * a successful result to SetStates. SetStates keeps a map from state to gauge, so a state once
 * seen stays exported and drops to zero when a later count lacks it.
 */
#include "internal/metrics/flight_metrics.h"

#include <condition_variable>

namespace metrics {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLinked[] = "telegram_flights_linked_total";
constexpr char kLinkedHelp[] = "Telegrams linked to flights, by role.";
constexpr char kFlights[] = "telegram_flights";
constexpr char kFlightsHelp[] =
    "Stored flights by state, as last counted in the database.";

}  // namespace

FlightMetrics::FlightMetrics(Registry& r)
    : link_seconds(r.AddHistogram(
          "telegram_flight_link_seconds",
          "Time of one link of stored telegrams to their flights, in seconds.",
          StageBuckets())),
      registry_(r) {}

Counter& FlightMetrics::Linked(std::string_view role) {
  return registry_.AddCounter(kLinked, kLinkedHelp,
                              {{"role", std::string(role)}});
}

void FlightMetrics::SetStates(
    std::span<const std::pair<std::string, int64_t>> counts) {
  std::lock_guard lock(mu_);
  // Zero first, then overwrite: after {filed 3, departed 1}, a count of {filed 2} must leave
  // departed at 0, not at its old 1.
  for (auto& [state, gauge] : states_) gauge->Set(0);
  for (const auto& [state, n] : counts) {
    auto it = states_.find(state);
    if (it == states_.end()) {
      // A state gets its gauge on first sight; the kept pointer spares later counts the
      // registration.
      it = states_
               .emplace(state, &registry_.AddGauge(kFlights, kFlightsHelp,
                                                   {{"state", state}}))
               .first;
    }
    it->second->Set(static_cast<double>(n));
  }
}

core::Result<adapter::LinkingStore::Linked>
InstrumentedLinkingStore::InsertAndLink(std::stop_token stop,
                                        const domain::ParsedMessage& msg) {
  const auto began = Clock::now();
  core::Result<Linked> linked = inner_.InsertAndLink(std::move(stop), msg);
  // Taken once, so both histograms get the same duration, and taken before the result is checked,
  // so failed calls are timed too.
  const auto took = Clock::now() - began;
  m_.link_seconds.Observe(took);
  telegrams_.insert_seconds.Observe(took);
  if (linked) {
    telegrams_.stored.Inc();
    if (!msg.Parsed) telegrams_.unparsed.Inc();
  }
  return linked;
}

core::Result<adapter::LinkingStore::LinkedBatch>
InstrumentedLinkingStore::StoreAndLink(
    std::stop_token stop, std::span<const domain::ParsedMessage> msgs) {
  const auto began = Clock::now();
  core::Result<LinkedBatch> stored = inner_.StoreAndLink(std::move(stop), msgs);
  // A batch is one observation whatever its size, and the telegram counters are left alone here.
  m_.link_seconds.Observe(Clock::now() - began);
  return stored;
}

FlightStateRefresher::FlightStateRefresher(FlightMetrics& m, Count count,
                                           std::chrono::milliseconds period)
    : m_(m), count_(std::move(count)), period_(period) {
  thread_ = std::jthread([this](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
      if (core::Result<StateCounts> counts = count_(stop); counts) {
        m_.SetStates(*counts);
      }
      std::unique_lock lock(mu);
      // The predicate is never true, so only a stop request or the end of the period ends the
      // wait. The mutex is local and protects no data; the condition variable just needs a lock.
      // The period starts after the count returns, so a slow query pushes the next one back.
      wake.wait_for(lock, stop, period_, [] { return false; });
    }
  });
}

}  // namespace metrics
