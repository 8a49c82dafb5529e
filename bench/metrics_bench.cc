// The metrics cost of one telegram: the three counting decorators around
// ports that do nothing, plus the consumer loop's reports (beat, received,
// ack timing), against the bare ports. The difference is what metrics add
// to each telegram; the goal is well under 1 us.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "internal/metrics/instrumented.h"
#include "internal/metrics/loop_observer.h"
#include "internal/metrics/registry.h"
#include "internal/metrics/telegram_metrics.h"

namespace {

class NullParser : public adapter::Parser {
 public:
  std::unique_ptr<domain::ParsedMessage> Parse(std::string_view) override {
    auto m = std::make_unique<domain::ParsedMessage>();
    m->Parsed = true;
    m->Category = "FPL";
    return m;
  }
};
class NullRepository : public adapter::Repository {
 public:
  core::Status InsertOne(std::stop_token,
                         const domain::ParsedMessage&) override {
    return core::Ok();
  }
  core::Status InsertBatch(std::stop_token,
                           std::span<const domain::ParsedMessage>) override {
    return core::Ok();
  }
};
class NullPublisher : public adapter::Publisher {
 public:
  core::Status Publish(const domain::ParsedMessage&) override {
    return core::Ok();
  }
};

// One telegram's way through the three ports.
void Telegram(adapter::Parser& p, adapter::Repository& r,
              adapter::Publisher& q) {
  auto rec = p.Parse("(FPL-TEST)");
  benchmark::DoNotOptimize(r.InsertOne({}, *rec));
  benchmark::DoNotOptimize(q.Publish(*rec));
}

void BM_BarePorts(benchmark::State& state) {
  NullParser p;
  NullRepository r;
  NullPublisher q;
  for (auto _ : state) Telegram(p, r, q);
}
BENCHMARK(BM_BarePorts);

void BM_CountedPortsAndLoopReports(benchmark::State& state) {
  metrics::Registry registry;
  metrics::TelegramMetrics m(registry);
  metrics::Heartbeat heartbeat;
  metrics::LoopObserver observer(m, heartbeat);
  NullParser p;
  NullRepository r;
  NullPublisher q;
  metrics::InstrumentedParser ip(p, m);
  metrics::InstrumentedRepository ir(r, m);
  metrics::InstrumentedPublisher iq(q, m);
  for (auto _ : state) {
    observer.Beat();
    observer.Received();
    Telegram(ip, ir, iq);
    const auto began = std::chrono::steady_clock::now();
    observer.Acked(std::chrono::steady_clock::now() - began);
  }
}
BENCHMARK(BM_CountedPortsAndLoopReports);

// A scrape of the telegram metrics, for scale: it runs on the endpoint's
// thread, never on the consumer's.
void BM_ScrapeText(benchmark::State& state) {
  metrics::Registry registry;
  metrics::TelegramMetrics m(registry);
  for (auto _ : state) benchmark::DoNotOptimize(registry.Text());
}
BENCHMARK(BM_ScrapeText);

}  // namespace

BENCHMARK_MAIN();
