// Cost of one service log entry: an info entry with three text fields, in
// each line form. Entries go to an in-memory writer, or to /dev/null through
// the default standard-error writer, so the figures are encoding plus the
// lock (plus one write(2) for the latter).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "internal/core/logger.h"

namespace {

using logging::Field;
using logging::Logger;
using logging::LoggerHooks;
using logging::LoggerOptions;

LoggerOptions Options(bool console, size_t* bytes) {
  LoggerOptions o;
  o.console = console;
  if (bytes != nullptr) {
    o.writer = [bytes](std::string_view entry) { *bytes += entry.size(); };
  }
  return o;
}

void LogOne(Logger& logger) {
  logger.Info("Started consuming messages",
              {Field::String("stream", "TELEGRAM"),
               Field::String("consumer", "telegram-consumer"),
               Field::String("subject", "telegram.raw.>")});
}

void Run(benchmark::State& state, Logger& logger) {
  for (auto _ : state) LogOne(logger);
  state.SetItemsProcessed(state.iterations());
}

// Every entry written: the cost of an entry that is not sampled away.
void BM_InfoThreeFields_Json(benchmark::State& state) {
  size_t bytes = 0;
  LoggerHooks hooks;
  hooks.sampling = false;
  Logger logger(Options(false, &bytes), hooks);
  Run(state, logger);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_InfoThreeFields_Json);

// The service's setting: the same message repeats, so after the first 100
// per second only every 100th entry is encoded.
void BM_InfoThreeFields_JsonSampled(benchmark::State& state) {
  size_t bytes = 0;
  Logger logger(Options(false, &bytes));
  Run(state, logger);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_InfoThreeFields_JsonSampled);

void BM_InfoThreeFields_Console(benchmark::State& state) {
  size_t bytes = 0;
  Logger logger(Options(true, &bytes));
  Run(state, logger);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_InfoThreeFields_Console);

// Standard error pointed at /dev/null for the duration of one benchmark.
class StderrToDevNull {
 public:
  StderrToDevNull() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~StderrToDevNull() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

void BM_InfoThreeFields_JsonToStderr(benchmark::State& state) {
  StderrToDevNull redirect;
  LoggerHooks hooks;
  hooks.sampling = false;
  Logger logger(Options(false, nullptr), hooks);
  Run(state, logger);
}
BENCHMARK(BM_InfoThreeFields_JsonToStderr);

void BM_InfoThreeFields_ConsoleToStderr(benchmark::State& state) {
  StderrToDevNull redirect;
  Logger logger(Options(true, nullptr));
  Run(state, logger);
}
BENCHMARK(BM_InfoThreeFields_ConsoleToStderr);

// Eight threads on one logger: the lock is the shared part.
void BM_InfoThreeFields_JsonContended(benchmark::State& state) {
  static size_t bytes = 0;
  static Logger* logger = nullptr;
  if (state.thread_index() == 0) {
    LoggerHooks hooks;
    hooks.sampling = false;
    logger = new Logger(Options(false, &bytes), hooks);
  }
  // Google Benchmark starts the timed loop of all threads together, after
  // thread 0 has run the code above.
  for (auto _ : state) LogOne(*logger);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete logger;
    logger = nullptr;
  }
}
BENCHMARK(BM_InfoThreeFields_JsonContended)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
