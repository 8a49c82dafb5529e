/*
 * Wraps the parser, repository and publisher so that each call is timed around the inner call,
 * then counted by its outcome, and its result returned as it came. Durations are recorded before
 * the outcome is looked at, so failures show in the histograms but not in the counters.
 */
#include "internal/metrics/instrumented.h"

#include <chrono>

namespace metrics {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::unique_ptr<domain::ParsedMessage> InstrumentedParser::Parse(
    std::string_view raw) {
  const auto began = Clock::now();
  std::unique_ptr<domain::ParsedMessage> rec = inner_.Parse(raw);
  m_.parse_seconds.Observe(Clock::now() - began);
  // A null or unparsed record is timed but counted under no category.
  if (rec != nullptr && rec->Parsed) m_.Parsed(rec->Category).Inc();
  return rec;
}

core::Status InstrumentedRepository::InsertOne(
    std::stop_token stop, const domain::ParsedMessage& msg) {
  const auto began = Clock::now();
  core::Status st = inner_.InsertOne(std::move(stop), msg);
  m_.insert_seconds.Observe(Clock::now() - began);
  if (st) {
    m_.stored.Inc();
    if (!msg.Parsed) m_.unparsed.Inc();
  }
  return st;
}

core::Status InstrumentedRepository::InsertBatch(
    std::stop_token stop, std::span<const domain::ParsedMessage> msgs) {
  const auto began = Clock::now();
  core::Status st = inner_.InsertBatch(std::move(stop), msgs);
  // One observation for the whole batch, not one per message.
  m_.insert_seconds.Observe(Clock::now() - began);
  if (st) {
    // Counted only when the whole batch succeeds: three messages, one of them unparsed, add 3 to
    // stored and 1 to unparsed.
    m_.stored.Inc(msgs.size());
    for (const auto& msg : msgs) {
      if (!msg.Parsed) m_.unparsed.Inc();
    }
  }
  return st;
}

core::Status InstrumentedPublisher::Publish(const domain::ParsedMessage& msg) {
  const auto began = Clock::now();
  core::Status st = inner_.Publish(msg);
  m_.publish_seconds.Observe(Clock::now() - began);
  if (st) m_.published.Inc();
  return st;
}

}  // namespace metrics
