/*
 * Registers the telegram metrics in one go and keeps references to them, so that later updates
 * need no lookup by name. The order of registration fixes the order of the families in the output.
 * Parsed telegrams are counted per category: five categories are resolved to counters up front,
 * and others go through the registry when asked for.
 */
#include "internal/metrics/telegram_metrics.h"

#include <string>

namespace metrics {
namespace {

constexpr char kParsed[] = "telegram_parsed_total";
constexpr char kParsedHelp[] = "Telegrams parsed, by category.";
constexpr char kStage[] = "telegram_stage_seconds";
constexpr char kStageHelp[] =
    "Time of one telegram's parse, insert, publish and ack, in seconds.";

// Finds or creates the category's child in the single parsed family, so calling it twice for one
// category gives the same counter.
Counter& ParsedOf(Registry& r, std::string_view category) {
  return r.AddCounter(kParsed, kParsedHelp,
                      {{"category", std::string(category)}});
}

// The stages share one family and one set of bounds and differ only in their label.
Histogram& Stage(Registry& r, const char* stage) {
  return r.AddHistogram(kStage, kStageHelp, StageBuckets(), {{"stage", stage}});
}

}  // namespace

// Members are initialized in the order the class declares them, so that order decides how the
// families are written. The comma expression for `unparsed` registers the FPL counter for its side
// effect alone and drops the result; known_ later obtains the same counter again. The other known
// categories join that family here too, so they show as 0 before any telegram is parsed.
TelegramMetrics::TelegramMetrics(Registry& r)
    : received(r.AddCounter("telegram_received_total",
                            "Deliveries handed to the processor.")),
      // Registered here so that the family comes out right after received.
      unparsed((ParsedOf(r, "FPL"),
                r.AddCounter("telegram_unparsed_total",
                             "Telegrams stored as not parsed."))),
      stored(r.AddCounter("telegram_stored_total",
                          "Inserts that succeeded, a skipped duplicate "
                          "included.")),
      duplicates(
          r.AddCounter("telegram_duplicates_total",
                       "Inserts skipped because the uuid was already stored.")),
      published(r.AddCounter("telegram_published_total",
                             "Records published with the stream's ack.")),
      acked(r.AddCounter("telegram_acked_total", "Deliveries acknowledged.")),
      nacked(r.AddCounter("telegram_nacked_total",
                          "Deliveries negatively acknowledged.")),
      dropped(
          r.AddCounter("telegram_dropped_total",
                       "Telegrams given up after their last delivery failed.")),
      dead_lettered(
          r.AddCounter("telegram_dead_lettered_total",
                       "Telegrams moved to the dead-letter subject.")),
      parse_seconds(Stage(r, "parse")),
      insert_seconds(Stage(r, "insert")),
      publish_seconds(Stage(r, "publish")),
      ack_seconds(Stage(r, "ack")),
      consumer_pending(r.AddGauge(
          "telegram_consumer_pending",
          "Messages of the stream not yet delivered to the consumer.")),
      consumer_ack_pending(
          r.AddGauge("telegram_consumer_ack_pending",
                     "Deliveries waiting for their acknowledgement.")),
      registry_(r),
      known_{{{"FPL", &ParsedOf(r, "FPL")},
              {"DEP", &ParsedOf(r, "DEP")},
              {"ARR", &ParsedOf(r, "ARR")},
              {"DLA", &ParsedOf(r, "DLA")},
              {"CNL", &ParsedOf(r, "CNL")}}} {}

Counter& TelegramMetrics::Parsed(std::string_view category) {
  // The names in known_ view string literals, so they stay valid, and the array is not changed
  // after construction, so threads may scan it without a lock.
  for (const auto& [name, counter] : known_) {
    if (name == category) return *counter;
  }
  // The first call with a new category adds a child that stays in the output from then on; later
  // calls find it again under the registry's lock.
  return ParsedOf(registry_, category);
}

}  // namespace metrics
