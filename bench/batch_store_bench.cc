// Batch store throughput against a local PostgreSQL server
// (TELEGRAM_TEST_PG_URL, else a private cluster started for the run), with
// synchronous_commit on: each way of writing a batch, with batches of 50
// and 500 parsed telegrams of the seeded mix; batches of 50 also from 2
// and 4 writer threads at once, each on a pool connection of its own.
// Prints rows/s per method, size and writers, and COPY's ratio to unnest.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "bench/e2e_mix.h"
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

// Rows per second by method, batch size and writer threads: the sum of
// every thread's rate.
using Key = std::tuple<std::string, int, int>;
std::map<Key, double>& Rates() {
  static std::map<Key, double> rates;
  return rates;
}
std::mutex rates_mu;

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
    out.push_back(parsers::Parse(raw.data));
    out.back().MessageID = kBenchMessageId;
  }
  return out;
}

void BM_Store(benchmark::State& state, BatchMethod method) {
  const int n = static_cast<int>(state.range(0));
  postgres::BatchStore store(SharedPool(), {.method = method});
  std::vector<domain::ParsedMessage> msgs = Mix(n);
  int64_t rows = 0;
  const auto start = std::chrono::steady_clock::now();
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
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(rows), benchmark::Counter::kIsRate);
  std::lock_guard lock(rates_mu);
  Rates()[{method == BatchMethod::kUnnest ? "unnest" : "copy", n,
           state.threads()}] += static_cast<double>(rows) / seconds;
}

BENCHMARK_CAPTURE(BM_Store, unnest, BatchMethod::kUnnest)
    ->Arg(50)
    ->Iterations(300)
    ->UseRealTime()
    ->ThreadRange(1, 4);
BENCHMARK_CAPTURE(BM_Store, copy, BatchMethod::kCopy)
    ->Arg(50)
    ->Iterations(300)
    ->UseRealTime()
    ->ThreadRange(1, 4);
BENCHMARK_CAPTURE(BM_Store, unnest, BatchMethod::kUnnest)
    ->Arg(500)
    ->Iterations(40)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Store, copy, BatchMethod::kCopy)
    ->Arg(500)
    ->Iterations(40)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The mix holds telegrams the parser warns about; those lines are noise.
  utils::SetDiagnosticStdoutFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-8s %-8s %14s %14s %12s\n", "batch", "writers",
              "unnest rows/s", "copy rows/s", "copy/unnest");
  for (const auto& [n, writers] :
       std::vector<std::pair<int, int>>{{50, 1}, {50, 2}, {50, 4}, {500, 1}}) {
    const double u = Rates()[{"unnest", n, writers}];
    const double c = Rates()[{"copy", n, writers}];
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
