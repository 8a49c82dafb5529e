#ifndef INTERNAL_METRICS_TELEGRAM_METRICS_H_
#define INTERNAL_METRICS_TELEGRAM_METRICS_H_

#include <array>
#include <string_view>

#include "internal/metrics/registry.h"

namespace metrics {

// The telegram counters and stage histograms, registered in a registry that
// must outlive this record. Gauges that are read at scrape time are
// registered by whoever owns their source.
class TelegramMetrics {
 public:
  explicit TelegramMetrics(Registry& registry);

  // The parsed counter of `category`; one of the five known categories
  // without a lock, any other through the registry.
  Counter& Parsed(std::string_view category);

  Counter& received;
  Counter& unparsed;
  Counter& stored;
  Counter& duplicates;
  Counter& published;
  Counter& acked;
  Counter& nacked;
  Counter& dropped;
  Counter& dead_lettered;
  Histogram& parse_seconds;
  Histogram& insert_seconds;
  Histogram& publish_seconds;
  Histogram& ack_seconds;
  Gauge& consumer_pending;
  Gauge& consumer_ack_pending;

 private:
  Registry& registry_;
  std::array<std::pair<std::string_view, Counter*>, 5> known_;
};

}  // namespace metrics

#endif  // INTERNAL_METRICS_TELEGRAM_METRICS_H_
