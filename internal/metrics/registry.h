#ifndef INTERNAL_METRICS_REGISTRY_H_
#define INTERNAL_METRICS_REGISTRY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace metrics {

// Label names and values of one sample, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

// A monotonic count. Inc is a relaxed atomic add: safe from any thread and
// cheap enough for the per-telegram path.
class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down, set from any thread.
class Gauge {
 public:
  void Set(double v);
  double Value() const;

 private:
  std::atomic<uint64_t> bits_{0};  // the double's bits; 0 is +0.0
};

// A histogram of durations with fixed upper bounds in seconds. Observe is a
// few relaxed atomic adds; the cumulative counts are formed only on Read.
class Histogram {
 public:
  // `bounds`: upper bounds in seconds, ascending; +Inf is implied.
  explicit Histogram(std::span<const double> bounds);

  void Observe(std::chrono::nanoseconds d);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    uint64_t count = 0;
    double sum = 0;  // seconds
  };
  Snapshot Read() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::vector<int64_t> bounds_ns_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // not cumulative
  std::atomic<uint64_t> sum_ns_{0};
};

// The upper bounds of the stage histograms: 100 µs to 10 s.
std::span<const double> StageBuckets();

// Writes the Prometheus text exposition format, version 0.0.4.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  // The "# HELP" and "# TYPE" lines of a family.
  void Family(std::string_view name, std::string_view help,
              std::string_view type);
  // One sample line; `le`, when not empty, is written as a last label.
  void Sample(std::string_view name, const Labels& labels, double value,
              std::string_view le = {});
  void Sample(std::string_view name, const Labels& labels, uint64_t value,
              std::string_view le = {});

 private:
  void Head(std::string_view name, const Labels& labels, std::string_view le);
  std::string& out_;
};

// The service's metrics, in families of one name, help and type. Families
// are written in the order they were first registered, children of a family
// in the order of theirs.
//
// Registering takes a lock and returns a reference that stays valid for the
// registry's life; registering the same name and labels again returns the
// same metric. Updating a metric never locks; Text locks only against
// concurrent registration. Safe for use from any thread.
class Registry {
 public:
  Counter& AddCounter(std::string_view name, std::string_view help,
                      Labels labels = {});
  Gauge& AddGauge(std::string_view name, std::string_view help,
                  Labels labels = {});
  Histogram& AddHistogram(std::string_view name, std::string_view help,
                          std::span<const double> bounds, Labels labels = {});
  // A gauge (or, with `type` "counter", a counter) whose value is read by
  // calling `read` at each scrape, on the scraping thread.
  void AddFunc(std::string_view name, std::string_view help,
               std::string_view type, Labels labels,
               std::function<double()> read);

  // The exposition text of every family.
  std::string Text() const;

 private:
  using Metric =
      std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>,
                   std::unique_ptr<Histogram>, std::function<double()>>;
  struct Child {
    Labels labels;
    Metric metric;
  };
  struct FamilyEntry {
    std::string name;
    std::string help;
    std::string type;
    std::deque<Child> children;
  };
  // The child of family `name` with `labels`, created by `make` when new.
  Child& Find(std::string_view name, std::string_view help,
              std::string_view type, Labels labels,
              const std::function<Metric()>& make);

  mutable std::mutex mu_;
  std::deque<FamilyEntry> families_;
};

}  // namespace metrics

#endif  // INTERNAL_METRICS_REGISTRY_H_
