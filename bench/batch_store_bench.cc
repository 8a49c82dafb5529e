// Batch store throughput against a local PostgreSQL server
// (TELEGRAM_TEST_PG_URL, else a private cluster started for the run), with
// synchronous_commit on: each way of writing a batch, with batches of 50
// and 500 parsed telegrams of the seeded mix; batches of 50 also from 2
// and 4 writer threads at once, each on a pool connection of its own.
// Prints the median rows/s of five interleaved runs per method, size and
// writers, and COPY's ratio to unnest.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/e2e_mix.h"
#include "bench/median_reporter.h"
#include "internal/core/uuid.h"
#include "internal/domain/aviation.h"
#include "internal/infra/config/config.h"
#include "internal/infra/postgres/batch_store.h"
#include "internal/infra/postgres/db.h"
#include "internal/parsers/aviation_parser.h"
#include "pkg/utils/log.h"
#include "tests/support/servers.h"

namespace {

constexpr char kBenchMessageId[] = "BENCHBATCH";

using postgres::BatchMethod;

postgres::DB& SharedPool() {
  static std::unique_ptr<postgres::DB> db = [] {
    config::Config cfg;
    cfg.Postgres.URL = testsupport::SharedPostgresUrl();
    cfg.Postgres.MaxConns = 4;
    cfg.Postgres.MinConns = 4;
    auto db = postgres::ProvideDB(cfg);
    if (!db) {
      std::fprintf(stderr, "batch_store_bench: %s\n",
                   db.error().Message().c_str());
      std::exit(1);
    }
    auto sc = testsupport::ExecSql(testsupport::SharedPostgresUrl(),
                                   "SHOW synchronous_commit");
    std::printf("synchronous_commit = %s\n", sc ? sc->c_str() : "?");
    return std::move(*db);
  }();
  return *db;
}

// Parsed telegrams of the mix; every one gets a fresh uuid per batch.
std::vector<domain::ParsedMessage> Mix(int n) {
  std::vector<domain::ParsedMessage> out;
  for (const e2ebench::RawTelegram& raw : e2ebench::MakeMix(n, 17)) {
    out.push_back(parsers::Parse(raw.data, utils::ProcessDiagnostics()));
    out.back().MessageID = kBenchMessageId;
  }
  return out;
}

void BM_Store(benchmark::State& state, BatchMethod method) {
  const int n = static_cast<int>(state.range(0));
  postgres::BatchStore store(SharedPool(), {.method = method});
  std::vector<domain::ParsedMessage> msgs = Mix(n);
  int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (domain::ParsedMessage& m : msgs) m.Uuid = core::NewUuidV4();
    state.ResumeTiming();
    auto out = store.Store({}, msgs);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    rows += n;
  }
  // Summed over the writer threads.
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(rows), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_Store, unnest, BatchMethod::kUnnest)
    ->Arg(50)
    ->Iterations(100)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->ThreadRange(1, 4);
BENCHMARK_CAPTURE(BM_Store, copy, BatchMethod::kCopy)
    ->Arg(50)
    ->Iterations(100)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->ThreadRange(1, 4);
BENCHMARK_CAPTURE(BM_Store, unnest, BatchMethod::kUnnest)
    ->Arg(500)
    ->Iterations(15)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Store, copy, BatchMethod::kCopy)
    ->Arg(500)
    ->Iterations(15)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The mix holds telegrams the parser warns about; those lines are noise.
  utils::SetDiagnosticStdoutFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  benchutil::MedianReporter reporter("rows_per_s");
  benchutil::RunInterleaved(argc, argv, reporter);

  std::printf("\nmedian of 5 interleaved runs\n");
  std::printf("%-8s %-8s %14s %14s %12s\n", "batch", "writers", "unnest rows/s",
              "copy rows/s", "copy/unnest");
  for (const auto& [n, writers] :
       std::vector<std::pair<int, int>>{{50, 1}, {50, 2}, {50, 4}, {500, 1}}) {
    const double u =
        reporter.Median("BM_Store/unnest", std::to_string(n), writers);
    const double c =
        reporter.Median("BM_Store/copy", std::to_string(n), writers);
    std::printf("%-8d %-8d %14.0f %14.0f %12.2f\n", n, writers, u, c,
                u > 0 ? c / u : 0.0);
  }
  auto cleaned = testsupport::ExecSql(
      testsupport::SharedPostgresUrl(),
      std::string("DELETE FROM aviation.telegrams WHERE message_id = '") +
          kBenchMessageId + "'");
  if (!cleaned) std::fprintf(stderr, "%s\n", cleaned.error().Message().c_str());
  return 0;
}
