#include "pkg/utils/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/core/error.h"
#include "internal/core/instant.h"
#include "internal/core/sys_io.h"
#include "pkg/utils/log_config.h"
#include "pkg/utils/log_encoder.h"
#include "pkg/utils/log_internal.h"
#include "pkg/utils/rolling_file.h"

namespace utils {
namespace {

// An inherited descriptor such as standard output. The lock keeps entries
// of different threads apart even when the kernel splits a write.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  core::Status Write(std::string_view entry) override {
    std::lock_guard<std::mutex> l(mu_);
    const int err = core::WriteAll(fd_, entry);
    if (err == 0) return core::Ok();
    return core::Errorf(core::Code::kIo, "write fd {}: {}", fd_,
                        core::ErrnoText(err));
  }

 private:
  const int fd_;
  std::mutex mu_;
};

enum class Form { kJson, kConsole };

// The logger behind every handle: a minimum level, an entry form and a
// sink. Write failures lose the entry and are reported on `err_fd`.
class CoreLogger : public DiagnosticLogger {
 public:
  CoreLogger(Level min_level, Level stack_from, Form form,
             EncoderConfig encoder, std::unique_ptr<Sink> sink, int err_fd)
      : min_level_(min_level),
        stack_from_(stack_from),
        form_(form),
        encoder_(std::move(encoder)),
        sink_(std::move(sink)),
        err_fd_(err_fd) {}

  // Each entry point keeps its own frame (the empty asm stops a tail call),
  // so that a stack trace can drop exactly the logging frames.
  void Debug(std::string_view msg, core::SourceLocation loc) override {
    Log(Level::kDebug, msg, loc);
    asm volatile("");
  }
  void Info(std::string_view msg, core::SourceLocation loc) override {
    Log(Level::kInfo, msg, loc);
    asm volatile("");
  }
  void Warn(std::string_view msg, core::SourceLocation loc) override {
    Log(Level::kWarn, msg, loc);
    asm volatile("");
  }
  void Error(std::string_view msg, core::SourceLocation loc) override {
    Log(Level::kError, msg, loc);
    asm volatile("");
  }

 private:
  __attribute__((noinline)) void Log(Level level, std::string_view msg,
                                     const core::SourceLocation& loc) {
    if (level < min_level_) return;
    std::string stack;
    const bool wants_stack =
        level >= stack_from_ &&
        (form_ == Form::kConsole || !encoder_.stacktrace_key.empty());
    // Drop the frames of Log and of the entry point.
    if (wants_stack) stack = CaptureStack(2);
    Entry entry{level, core::Instant::Now(), loc, msg, stack};
    std::string out;
    if (form_ == Form::kJson) {
      AppendJsonEntry(out, encoder_, entry);
    } else {
      AppendConsoleEntry(out, entry);
    }
    if (core::Status s = sink_->Write(out); !s) {
      std::string report = entry.time.Rfc3339();
      report += " write error: ";
      report += s.error().Message();
      report += '\n';
      (void)core::WriteAll(err_fd_, report);
    }
  }

  const Level min_level_;
  const Level stack_from_;
  const Form form_;
  const EncoderConfig encoder_;
  const std::unique_ptr<Sink> sink_;
  const int err_fd_;
};

std::atomic<int> g_stdout_fd{1};
std::once_flag g_once;
DiagnosticLogger* g_logger = nullptr;

// The set-up: builds the logger of the process once. The logger is never
// destroyed, so that threads still logging while the process exits find it
// intact.
void load() {
  std::call_once(g_once, [] {
    BuildOptions options;
    options.stdout_fd = g_stdout_fd.load();
    g_logger = BuildDiagnosticLogger(DiagnosticMode(), options).release();
  });
}

}  // namespace

std::string DiagnosticMode() {
  const char* mode = std::getenv("TELE_MODE");
  if (mode == nullptr || *mode == '\0') return "dev";
  return mode;
}

std::string_view ConfigPathOfMode(std::string_view mode) {
  if (mode == "prod") return ".configs/logger.json";
  if (mode == "test") return "./configs/logger.test.json";
  return "./configs/logger.dev.json";
}

std::unique_ptr<DiagnosticLogger> BuildDiagnosticLogger(
    std::string_view mode, const BuildOptions& options) {
  core::Result<LoggerConfig> config = loadConfig(ConfigPathOfMode(mode));
  if (!config) {
    std::string line = "Error loading config: ";
    line += config.error().Message();
    line += '\n';
    (void)core::WriteAll(options.stdout_fd, line);
    return std::make_unique<CoreLogger>(
        Level::kDebug, Level::kWarn, Form::kConsole, EncoderConfig{},
        std::make_unique<FdSink>(options.stderr_fd), options.stderr_fd);
  }
  std::unique_ptr<Sink> sink;
  if (mode == "prod") {
    sink = std::make_unique<RollingFile>(config->rolling_file_settings);
  } else {
    sink = std::make_unique<FdSink>(options.stdout_fd);
  }
  // Without a "level" member the default level, info, applies.
  const Level level = config->logger_settings.level.value_or(Level::kInfo);
  return std::make_unique<CoreLogger>(
      level, Level::kError, Form::kJson,
      std::move(config->logger_settings.encoder_config), std::move(sink),
      options.stderr_fd);
}

DiagnosticLogger& GetDiagnosticLogger() {
  load();
  return *g_logger;
}

void SetDiagnosticStdoutFd(int fd) { g_stdout_fd.store(fd); }

core::DiagnosticLog& ProcessDiagnostics() {
  static ProcessDiagnosticLog log;
  return log;
}

}  // namespace utils
