// Throughput of the telegram store against a local PostgreSQL server
// (TELEGRAM_TEST_PG_URL, else a private cluster started for the run):
// InsertOne, InsertBatch of 50 and of 1,000 rows, and, as the yardstick,
// pgbench running a plain INSERT of the same row in the same run. Prints
// rows/s and each figure's ratio to the yardstick.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "internal/core/logger.h"
#include "internal/core/uuid.h"
#include "internal/domain/aviation.h"
#include "internal/infra/config/config.h"
#include "internal/infra/postgres/db.h"
#include "internal/infra/postgres/repository.h"
#include "tests/support/samples.h"
#include "tests/support/servers.h"

namespace {

// Marks the rows of this program, those of the repository and those of the pgbench script alike,
// so that main can delete them by message_id. It is pasted into SQL between single quotes
// unescaped, so it must hold no quote.
constexpr char kBenchMessageId[] = "BENCHSTORE";

// Rows per second of the last run of each benchmark.
std::map<std::string, double>& Rates() {
  static std::map<std::string, double> rates;
  return rates;
}

// The repository is built from *db and *logger, so it stands last: members are destroyed in
// reverse order, and it goes before both. Moving a Store moves only the pointers; the objects stay
// where they are.
struct Store {
  std::unique_ptr<logging::Logger> logger;
  std::unique_ptr<postgres::DB> db;
  std::unique_ptr<postgres::Repository> repo;
};

// Built on the first call and shared by all benchmarks after it. Both benchmarks call it before
// they read the clock, so connecting is not counted in their rates.
Store& SharedStore() {
  static Store store = [] {
    Store s;
    // The writer drops each line, so that logging adds no output cost to the timings.
    s.logger = std::make_unique<logging::Logger>(logging::LoggerOptions{
        .level = logging::Level::kInfo, .writer = [](std::string_view) {}});
    config::Config cfg;
    cfg.Postgres.URL = testsupport::SharedPostgresUrl();
    cfg.Postgres.MaxConns = 10;
    cfg.Postgres.MinConns = 2;
    auto db = postgres::ProvideDB(cfg);
    if (!db) {
      std::fprintf(stderr, "store_bench: %s\n", db.error().Message().c_str());
      std::exit(1);
    }
    s.db = std::move(*db);
    s.repo = postgres::ProvideRepository(*s.db, *s.logger);
    return s;
  }();
  return store;
}

// The shared departure record (its uuid is set per insert), received now.
domain::ParsedMessage BenchMessage() {
  domain::ParsedMessage msg = testsupport::DepartureRecord("", kBenchMessageId);
  msg.ReceivedAt = core::Instant::NowUtc();
  msg.ParsedAt = msg.ReceivedAt;
  return msg;
}

// Reports the rate twice: the library divides the counter by its own measured time, while the
// closing table uses `elapsed`. For example, 100 batches of 50 are 5,000 rows, and in 2 s that
// makes 2,500 rows/s. A repeated run overwrites the earlier figure under the same name.
void Record(benchmark::State& state, const std::string& name, int64_t rows,
            std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(rows), benchmark::Counter::kIsRate);
  Rates()[name] = static_cast<double>(rows) / seconds;
}

void BM_InsertOne(benchmark::State& state) {
  Store& store = SharedStore();
  domain::ParsedMessage msg = BenchMessage();
  int64_t rows = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The uuid is the table's conflict key, so each insert needs a fresh one to add a row. Making
    // it is part of the measured time.
    msg.Uuid = core::NewUuidV4();
    core::Status st = store.repo->InsertOne({}, msg);
    if (!st) {
      // Returning here skips Record, so a failed run puts no rate in the closing table.
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    ++rows;
  }
  Record(state, "InsertOne", rows, std::chrono::steady_clock::now() - start);
}

void BM_InsertBatch(benchmark::State& state) {
  Store& store = SharedStore();
  const int n = static_cast<int>(state.range(0));
  std::vector<domain::ParsedMessage> msgs(n, BenchMessage());
  int64_t rows = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (domain::ParsedMessage& m : msgs) m.Uuid = core::NewUuidV4();
    core::Status st = store.repo->InsertBatch({}, msgs);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    rows += n;
  }
  Record(state, "InsertBatch/" + std::to_string(n), rows,
         std::chrono::steady_clock::now() - start);
}

// Fixed iteration counts bound the rows written: 2,000 here, then 100 x 50 = 5,000 and 10 x 1,000
// = 10,000. Real time is needed because the rate counter would otherwise use CPU time, which
// leaves out the wait for the server.
BENCHMARK(BM_InsertOne)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_InsertBatch)->Arg(50)->Iterations(100)->UseRealTime();
BENCHMARK(BM_InsertBatch)->Arg(1000)->Iterations(10)->UseRealTime();

// Rows/s of pgbench running the same row as a plain INSERT, one
// transaction per row, `mode` "simple" or "prepared"; 0 on failure.
double PgbenchRate(const std::string& mode, int transactions) {
  const std::string script = testsupport::TempDir() + "/insert.sql";
  {
    // The inner scope closes the stream, which flushes the script to disk before pgbench opens it.
    std::ofstream out(script);
    out << "INSERT INTO aviation.telegrams (uuid, message_id, date_time, "
           "priority_indicator, primary_address, secondary_addresses, "
           "originator, originator_date_time, category, content, body_data, "
           "received_at, parsed_at, dispatched_at, need_dispatch) VALUES "
           "(gen_random_uuid(), '"
        << kBenchMessageId
        << "', '141230', 'FF', 'KLAXZQZX', ' EGLLZPZX', 'KSFOZOZX', "
           "'141229', 'DEP', E'ZCZC QXA123 141230\\nFF KLAXZQZX\\n141229 "
           "KSFOZOZX\\n(DEP-TST123-KSFO1225-KLAX)\\nNNNN', "
           "'{\"category\":\"DEP\",\"aircraft_id\":\"TST123\","
           "\"departure_airport\":\"KSFO\",\"departure_time\":\"1225\","
           "\"destination\":\"KLAX\",\"estimated_elapsed_time\":\"\"}', "
           "now(), now(), '0001-01-01 00:00:00+00', true) "
           "ON CONFLICT (uuid) DO NOTHING;\n";
  }
  // One client on one thread matches the single caller of the loops above. -n skips the vacuum of
  // pgbench's own tables, which this script does not use, and 2>&1 brings its error text into
  // `output`.
  const std::string cmd = "pgbench -n -c 1 -j 1 -M " + mode + " -t " +
                          std::to_string(transactions) + " -f '" + script +
                          "' '" + testsupport::SharedPostgresUrl() + "' 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return 0;
  std::string output;
  char buf[512];
  while (fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  pclose(pipe);
  std::smatch m;
  // From "tps = 1234.5 (without initial connection time)" this takes 1234.5. If pgbench cannot be
  // started by the shell, no such line appears, and the text read is printed instead.
  static const std::regex kTps(R"(tps = ([0-9.]+) \(without initial)");
  if (!std::regex_search(output, m, kTps)) {
    std::fprintf(stderr, "pgbench failed:\n%s\n", output.c_str());
    return 0;
  }
  return std::stod(m[1].str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double simple = PgbenchRate("simple", 2000);
  const double prepared = PgbenchRate("prepared", 2000);
  std::printf("\n%-28s %12s %18s\n", "rows/s", "", "ratio to pgbench");
  std::printf("%-28s %12.0f %18s\n", "pgbench INSERT (simple)", simple, "1.00");
  std::printf("%-28s %12.0f %18.2f\n", "pgbench INSERT (prepared)", prepared,
              simple > 0 ? prepared / simple : 0.0);
  // The map yields names in string order, so InsertBatch/1000 comes before InsertBatch/50. A
  // yardstick of 0 prints the ratio as 0.00 instead of dividing by it.
  for (const auto& [name, rate] : Rates()) {
    std::printf("%-28s %12.0f %18.2f\n", name.c_str(), rate,
                simple > 0 ? rate / simple : 0.0);
  }

  // Matters for a server that outlives the run. A failed delete is reported but leaves the exit
  // status at 0.
  auto cleaned = testsupport::ExecSql(
      testsupport::SharedPostgresUrl(),
      std::string("DELETE FROM aviation.telegrams WHERE message_id = '") +
          kBenchMessageId + "'");
  if (!cleaned) std::fprintf(stderr, "%s\n", cleaned.error().Message().c_str());
  return 0;
}
