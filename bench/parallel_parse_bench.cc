// Whether a small pool of parser threads pays for one fetched batch: the
// wall time to parse a batch of 50 (and 500) telegrams of the seeded mix on
// the calling thread, against the parse pool with 2 and 4 threads (the
// caller and 1 or 3 workers). Prints the median of five interleaved runs:
// telegrams/s and the speed-up over one thread.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/e2e_mix.h"
#include "bench/median_reporter.h"
#include "internal/adapter/parser/aviation_parser.h"
#include "internal/adapter/parser/parse_pool.h"
#include "pkg/utils/log.h"

namespace {

std::vector<std::string> Raw(int n) {
  std::vector<std::string> out;
  for (auto& t : e2ebench::MakeMix(n, 29)) out.push_back(std::move(t.data));
  return out;
}

void BM_Parse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const std::vector<std::string> texts = Raw(n);
  const std::vector<std::string_view> raw(texts.begin(), texts.end());
  adapter::AviationParser parser{utils::ProcessDiagnostics()};
  adapter::ParsePool pool(parser, threads);
  int64_t parsed = 0;
  for (auto _ : state) {
    auto out = pool.Parse(raw);
    benchmark::DoNotOptimize(out.data());
    parsed += n;
  }
  state.counters["telegrams_per_s"] = benchmark::Counter(
      static_cast<double>(parsed), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Parse)
    ->ArgsProduct({{50, 500}, {1, 2, 4}})
    ->MinTime(0.5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The mix holds telegrams the parser warns about; those lines are noise.
  utils::SetDiagnosticStdoutFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  benchutil::MedianReporter reporter("telegrams_per_s");
  benchutil::RunInterleaved(argc, argv, reporter);
  std::printf("\nmedian of 5 interleaved runs\n");
  std::printf("%-8s %-8s %16s %14s %10s\n", "batch", "threads", "telegrams/s",
              "us per batch", "speed-up");
  for (int n : {50, 500}) {
    const double one = reporter.Median("BM_Parse", std::to_string(n) + "/1");
    for (int t : {1, 2, 4}) {
      const double r = reporter.Median(
          "BM_Parse", std::to_string(n) + "/" + std::to_string(t));
      std::printf("%-8d %-8d %16.0f %14.1f %10.2f\n", n, t, r,
                  r > 0 ? 1e6 * n / r : 0.0, one > 0 ? r / one : 0.0);
    }
  }
  return 0;
}
