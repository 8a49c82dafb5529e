// Records per second published to JetStream (TELEGRAM_TEST_NATS_URL, else a
// private nats-server started for the run), each acknowledged by a file
// stream: the synchronous publisher (one record, then its acknowledgement)
// against the batch publisher (50 or 500 records sent, then one wait for
// all acknowledgements). Records are parsed telegrams of the seeded mix.
// Prints the median records/s of five interleaved runs and the ratio to
// the synchronous publisher.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/e2e_mix.h"
#include "bench/file_stream.h"
#include "bench/median_reporter.h"
#include "internal/core/uuid.h"
#include "internal/infra/nats/batch_publisher.h"
#include "internal/infra/nats/jetstream.h"
#include "internal/infra/nats/publisher.h"
#include "internal/parsers/aviation_parser.h"
#include "pkg/utils/log.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;

// The service's connection and an output stream (file storage) of its own.
struct World {
  World()
      : logger({.level = logging::Level::kInfo,
                .writer = [](std::string_view) {}}) {
    const std::string name = testsupport::UniqueName("BPB");
    cfg.NATS.URL = testsupport::SharedNatsUrl();
    cfg.NATS.Stream = name;
    cfg.Subscription.Topic = name + ".raw.>";
    cfg.Publisher.Topic = "out_" + name + ".parsed";
    cfg.Timeouts.Server = 2s;
    cfg.Timeouts.ReconnectWait = 2s;
    auto j = nats::ProvideJetStream(cfg, logger);
    if (!j) {
      std::fprintf(stderr, "%s\n", j.error().Message().c_str());
      std::exit(1);
    }
    js = std::move(*j);
    out_stream = "OUT_" + name;
    if (e2ebench::AddFileStream(js->ctx(), out_stream, cfg.Publisher.Topic) !=
        NATS_OK) {
      std::fprintf(stderr, "output stream: %s\n", nats_GetLastError(nullptr));
      std::exit(1);
    }
  }
  ~World() { js_DeleteStream(js->ctx(), out_stream.c_str(), nullptr, nullptr); }

  logging::Logger logger;
  config::Config cfg;
  std::unique_ptr<nats::JetStream> js;
  std::string out_stream;
};

std::vector<domain::ParsedMessage> Mix(int n) {
  std::vector<domain::ParsedMessage> out;
  for (const e2ebench::RawTelegram& raw : e2ebench::MakeMix(n, 17)) {
    out.push_back(parsers::Parse(raw.data, utils::ProcessDiagnostics()));
  }
  return out;
}

void Count(benchmark::State& state, int64_t records) {
  state.counters["records_per_s"] = benchmark::Counter(
      static_cast<double>(records), benchmark::Counter::kIsRate);
}

void BM_PublishSync(benchmark::State& state) {
  World w;
  auto publisher = nats::ProvidePublisher(*w.js, w.cfg, w.logger);
  std::vector<domain::ParsedMessage> msgs = Mix(500);
  int64_t n = 0;
  for (auto _ : state) {
    if (core::Status s = publisher->Publish(msgs[n % msgs.size()]); !s) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    ++n;
  }
  Count(state, n);
}

void BM_PublishBatch(benchmark::State& state) {
  World w;
  const int size = static_cast<int>(state.range(0));
  auto publisher = nats::BatchPublisher::Create(*w.js, w.cfg.Publisher.Topic);
  if (!publisher) {
    state.SkipWithError(publisher.error().Message().c_str());
    return;
  }
  std::vector<domain::ParsedMessage> msgs = Mix(size);
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (domain::ParsedMessage& m : msgs) m.Uuid = core::NewUuidV4();
    state.ResumeTiming();
    for (const nats::PublishOutcome& o : (*publisher)->Publish(msgs)) {
      if (!o.status) {
        state.SkipWithError(o.status.error().Message().c_str());
        return;
      }
    }
    n += size;
  }
  Count(state, n);
}

BENCHMARK(BM_PublishSync)
    ->Iterations(2000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_PublishBatch)
    ->Arg(50)
    ->Iterations(200)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_PublishBatch)
    ->Arg(500)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The mix holds telegrams the parser warns about; those lines are noise.
  utils::SetDiagnosticStdoutFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  benchutil::MedianReporter reporter("records_per_s");
  benchutil::RunInterleaved(argc, argv, reporter);
  const double sync = reporter.Median("BM_PublishSync");
  std::printf("\nmedian of 5 interleaved runs\n");
  std::printf("%-22s %14s %10s\n", "publish", "records/s", "vs sync");
  const std::pair<const char*, double> rows[] = {
      {"sync, one at a time", sync},
      {"batch of 50", reporter.Median("BM_PublishBatch", "50")},
      {"batch of 500", reporter.Median("BM_PublishBatch", "500")}};
  for (const auto& [name, r] : rows) {
    std::printf("%-22s %14.0f %10.2f\n", name, r, sync > 0 ? r / sync : 0.0);
  }
  return 0;
}
