// The parser diagnostic log: encoding one warning entry, one Warn through a
// configured logger to /dev/null, and rolling-file writes with rotation.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/core/source_location.h"
#include "pkg/utils/log_config.h"
#include "pkg/utils/log_encoder.h"
#include "pkg/utils/log_internal.h"
#include "pkg/utils/rolling_file.h"

namespace {

// Used in two ways: decoded directly for the encoder benchmark, and written out as a config file
// for the logger benchmark.
constexpr char kEncoder[] =
    R"({"loggerSettings":{"level":"warn","encoderConfig":{"messageKey":"msg",
    "levelKey":"level","timeKey":"time","callerKey":"caller",
    "levelEncoder":"lowercase","timeEncoder":"iso8601",
    "callerEncoder":"short"}}})";

// The embedded double quotes make the JSON encoder take its escaping path.
constexpr char kMessage[] =
    "Invalid start indicator: ZCZC line is missing, message: "
    "\"FF UUUUZQZX 141200 EGLLZPZX (FPL-BAW123-IS\"";

std::string MakeTempDir() {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "diaglog-bench-XXXXXX")
          .string();
  // mkdtemp fills in the X's inside tmpl and returns a pointer into it; the return value copies
  // the text before tmpl is destroyed.
  return ::mkdtemp(tmpl.data());
}

void BM_EncodeJsonEntry(benchmark::State& state) {
  const utils::LoggerConfig config = *utils::DecodeLoggerConfig(kEncoder);
  const utils::Entry entry{utils::Level::kWarn, core::Instant::Now(),
                           core::SourceLocation::current(), kMessage, ""};
  std::string out;
  for (auto _ : state) {
    // clear() keeps the capacity, so after the first entries the loop measures encoding rather
    // than allocation.
    out.clear();
    utils::AppendJsonEntry(out, config.logger_settings.encoder_config, entry);
    benchmark::DoNotOptimize(out.data());
  }
  // The entry is constant, so the size of the last output holds for every iteration.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_EncodeJsonEntry);

void BM_WarnToDevNull(benchmark::State& state) {
  const std::string dir = MakeTempDir();
  std::filesystem::create_directories(dir + "/configs");
  std::ofstream(dir + "/configs/logger.test.json") << kEncoder;
  const auto old = std::filesystem::current_path();
  // The config was written under dir/configs, so the logger is built with dir as the working
  // directory. The old directory is restored before timing starts.
  std::filesystem::current_path(dir);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  std::unique_ptr<utils::DiagnosticLogger> logger =
      utils::BuildDiagnosticLogger("test", {null_fd, 2});
  std::filesystem::current_path(old);
  for (auto _ : state) logger->Warn(kMessage);
  // The logger was given null_fd, so it is destroyed before that descriptor is closed and the
  // directory removed.
  logger.reset();
  ::close(null_fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WarnToDevNull);

// 200-byte entries into a file of 1 MiB, rotated about every 5,000 entries.
void BM_RollingFileWrite(benchmark::State& state) {
  const std::string dir = MakeTempDir();
  {
    utils::RollingFile file(
        utils::RollingFileConfig{dir + "/d.log", 1, 0, 0, false});
    // 199 characters plus the newline make 200 bytes, so 1,048,576 / 200 gives 5,242 whole lines
    // per file.
    const std::string entry(199, 'x');
    const std::string line = entry + "\n";
    for (auto _ : state) {
      if (!file.Write(line)) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(line.size()));
  }
  // The inner scope has ended, so the RollingFile is already destroyed when its directory is
  // deleted.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RollingFileWrite);

}  // namespace

BENCHMARK_MAIN();
