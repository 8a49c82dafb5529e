#ifndef BENCH_MEDIAN_REPORTER_H_
#define BENCH_MEDIAN_REPORTER_H_

// The console report of Google Benchmark that also keeps the median of
// one counter over the repetitions of each benchmark, for a summary table
// printed after the run; and the run settings that make medians of
// competing variants comparable on a busy machine.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace benchutil {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  explicit MedianReporter(std::string counter) : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") {
        continue;
      }
      auto it = run.counters.find(counter_);
      if (it == run.counters.end()) continue;
      medians_[{run.run_name.function_name, run.run_name.args, run.threads}] =
          it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The median of the counter for the benchmark registered as `function`
  // (with BENCHMARK_CAPTURE: "name/capture") with arguments `args` ("50",
  // "50/4") run on `threads` threads; 0 when there was no such run.
  double Median(const std::string& function, const std::string& args = "",
                int threads = 1) const {
    auto it = medians_.find({function, args, threads});
    return it == medians_.end() ? 0 : it->second;
  }

 private:
  std::string counter_;
  std::map<std::tuple<std::string, std::string, int64_t>, double> medians_;
};

// Runs the benchmarks with each repetition of every benchmark in random
// order among all others, so that a slow spell of the machine spreads
// over every variant instead of falling on one. Arguments on the command
// line still win.
inline void RunInterleaved(int argc, char** argv, MedianReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, kInterleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) std::exit(1);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

}  // namespace benchutil

#endif  // BENCH_MEDIAN_REPORTER_H_
