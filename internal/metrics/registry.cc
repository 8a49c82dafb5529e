/*
 * Holds the metrics in families and renders them as Prometheus text. Registration goes through
 * Find, which returns an existing child or appends a new one under the mutex; callers then update
 * the returned metric through atomics alone. Text takes the same mutex, walks families and
 * children in order and hands their values to a TextWriter that appends to one string. Histograms
 * count into separate buckets and are summed up only when read.
 */
#include "internal/metrics/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace metrics {
namespace {

constexpr double kStageBuckets[] = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Help texts escape backslash and line feed; label values also the double
// quote.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += quote ? "\\\"" : "\"";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

void Gauge::Set(double v) {
  // The double is stored as its 64 bits, so a reader sees either the old or the new value and
  // never a mix of the two.
  bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed);
}

double Gauge::Value() const {
  return std::bit_cast<double>(bits_.load(std::memory_order_relaxed));
}

// Allocates one bucket more than there are bounds; the extra one, at index bounds_.size(), takes
// what lies above the last bound.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      buckets_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  for (double b : bounds_) {
    // Rounded to whole nanoseconds so that Observe compares integers: 0.00025 becomes 250000, and
    // a duration exactly on a bound is not lost to floating-point error.
    bounds_ns_.push_back(static_cast<int64_t>(std::llround(b * 1e9)));
  }
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0);
}

void Histogram::Observe(std::chrono::nanoseconds d) {
  // A negative duration counts as zero; cast to unsigned it would otherwise add a huge number to
  // the sum.
  const int64_t ns = std::max<int64_t>(d.count(), 0);
  // A bucket holds the observations up to and including its bound.
  const size_t i = static_cast<size_t>(
      std::lower_bound(bounds_ns_.begin(), bounds_ns_.end(), ns) -
      bounds_ns_.begin());
  // With bounds of 1, 10 and 100 ms, 10 ms lands in bucket 1, and 2 s finds no bound and lands in
  // bucket 3, the +Inf one.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

// The count is taken from the buckets themselves, so it equals the last cumulative value even
// while other threads observe. The sum is loaded separately and may be an observation ahead or
// behind.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Buckets of 3, 1, 0 and 1 become 3, 4, 4 and 5.
    s.count += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(s.count);
  }
  s.sum = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

std::span<const double> StageBuckets() { return kStageBuckets; }

void TextWriter::Family(std::string_view name, std::string_view help,
                        std::string_view type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  AppendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

// Writes the part of a sample line before its value, the separating blank included. Braces appear
// only if there is a label or an `le` to put in them.
void TextWriter::Head(std::string_view name, const Labels& labels,
                      std::string_view le) {
  out_ += name;
  if (labels.empty() && le.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  auto label = [&](std::string_view k, std::string_view v) {
    if (!first) out_ += ',';
    first = false;
    out_ += k;
    out_ += "=\"";
    AppendEscaped(out_, v, true);
    out_ += '"';
  };
  for (const auto& [k, v] : labels) label(k, v);
  if (!le.empty()) label("le", le);
  out_ += "} ";
}

void TextWriter::Sample(std::string_view name, const Labels& labels,
                        double value, std::string_view le) {
  Head(name, labels, le);
  out_ += FormatValue(value);
  out_ += '\n';
}

void TextWriter::Sample(std::string_view name, const Labels& labels,
                        uint64_t value, std::string_view le) {
  Head(name, labels, le);
  // Integers skip the conversion to double, which would lose digits above 2^53.
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

// Help and type count only when the family is new; later callers' values are ignored. Labels are
// compared as ordered lists, so the same pairs in another order make a second child. `make` runs
// under the lock, only for a new child, and must not call back into this registry, as the mutex is
// not recursive.
Registry::Child& Registry::Find(std::string_view name, std::string_view help,
                                std::string_view type, Labels labels,
                                const std::function<Metric()>& make) {
  std::lock_guard lock(mu_);
  auto fam = std::find_if(families_.begin(), families_.end(),
                          [&](const FamilyEntry& f) { return f.name == name; });
  if (fam == families_.end()) {
    families_.push_back(FamilyEntry{
        std::string(name), std::string(help), std::string(type), {}});
    fam = std::prev(families_.end());
  }
  for (Child& c : fam->children) {
    if (c.labels == labels) return c;
  }
  // A deque keeps references to its elements valid when it grows at the end, which is what lets
  // callers hold on to the returned metric.
  fam->children.push_back(Child{std::move(labels), make()});
  return fam->children.back();
}

Counter& Registry::AddCounter(std::string_view name, std::string_view help,
                              Labels labels) {
  Child& c = Find(name, help, "counter", std::move(labels),
                  [] { return std::make_unique<Counter>(); });
  // Throws std::bad_variant_access if this name and these labels were registered before as another
  // kind of metric.
  return *std::get<std::unique_ptr<Counter>>(c.metric);
}

Gauge& Registry::AddGauge(std::string_view name, std::string_view help,
                          Labels labels) {
  Child& c = Find(name, help, "gauge", std::move(labels),
                  [] { return std::make_unique<Gauge>(); });
  return *std::get<std::unique_ptr<Gauge>>(c.metric);
}

// The bounds are used only on first registration; a repeat returns the existing histogram with the
// bounds it already has.
Histogram& Registry::AddHistogram(std::string_view name, std::string_view help,
                                  std::span<const double> bounds,
                                  Labels labels) {
  Child& c = Find(name, help, "histogram", std::move(labels),
                  [&] { return std::make_unique<Histogram>(bounds); });
  return *std::get<std::unique_ptr<Histogram>>(c.metric);
}

void Registry::AddFunc(std::string_view name, std::string_view help,
                       std::string_view type, Labels labels,
                       std::function<double()> read) {
  // If the child already exists, `make` is not run and the earlier callback stays in place.
  Find(name, help, type, std::move(labels),
       [&] { return Metric(std::move(read)); });
}

// The lock is held while the callbacks run, so a callback must not register in this registry or
// ask for its text, and a slow one delays registration.
std::string Registry::Text() const {
  std::string out;
  TextWriter w(out);
  std::lock_guard lock(mu_);
  for (const FamilyEntry& f : families_) {
    w.Family(f.name, f.help, f.type);
    for (const Child& c : f.children) {
      if (const auto* p = std::get_if<std::unique_ptr<Counter>>(&c.metric)) {
        w.Sample(f.name, c.labels, (*p)->Value());
      } else if (const auto* g =
                     std::get_if<std::unique_ptr<Gauge>>(&c.metric)) {
        w.Sample(f.name, c.labels, (*g)->Value());
      } else if (const auto* h =
                     std::get_if<std::unique_ptr<Histogram>>(&c.metric)) {
        // One snapshot serves all the lines below, so the buckets and the count agree within a
        // scrape.
        const Histogram::Snapshot s = (*h)->Read();
        const std::string bucket = f.name + "_bucket";
        for (size_t i = 0; i < (*h)->bounds().size(); ++i) {
          w.Sample(bucket, c.labels, s.cumulative[i],
                   FormatValue((*h)->bounds()[i]));
        }
        w.Sample(bucket, c.labels, s.count, "+Inf");
        w.Sample(f.name + "_sum", c.labels, s.sum);
        w.Sample(f.name + "_count", c.labels, s.count);
      } else {
        w.Sample(f.name, c.labels,
                 std::get<std::function<double()>>(c.metric)());
      }
    }
  }
  return out;
}

}  // namespace metrics
