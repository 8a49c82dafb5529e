#ifndef PKG_UTILS_LOG_H_
#define PKG_UTILS_LOG_H_

#include <string_view>

#include "internal/core/diagnostic_log.h"
#include "internal/core/source_location.h"

namespace utils {

// The parser's diagnostic logger: one per process, set up on the first call
// of GetDiagnosticLogger from its JSON configuration file (chosen by
// TELE_MODE), or the fallback logger on standard error when that file is
// missing or invalid. Safe for use from any thread; each entry is written
// whole.
class DiagnosticLogger : public core::Warnings {
 public:
  // The caller member of an entry is `loc`, the call site.
  virtual void Debug(
      std::string_view msg,
      core::SourceLocation loc = core::SourceLocation::current()) = 0;
  virtual void Info(
      std::string_view msg,
      core::SourceLocation loc = core::SourceLocation::current()) = 0;
  void Warn(
      std::string_view msg,
      core::SourceLocation loc = core::SourceLocation::current()) override = 0;
  virtual void Error(
      std::string_view msg,
      core::SourceLocation loc = core::SourceLocation::current()) = 0;
};

// The process-wide diagnostic logger, set up exactly once on the first call
// (also when two first calls meet); every caller sees the finished logger.
DiagnosticLogger& GetDiagnosticLogger();

// Where the log writes what would go to standard output (its entries in the
// dev and test modes, and the "Error loading config" line); 1 by default.
// Takes effect only when called before the first GetDiagnosticLogger, as a
// command-line tool that keeps standard output for its own data does.
void SetDiagnosticStdoutFd(int fd);

// The process-wide diagnostic logger as the parsers hold it: Open is
// GetDiagnosticLogger, so the first telegram sets the log up.
class ProcessDiagnosticLog : public core::DiagnosticLog {
 public:
  core::Warnings& Open() override { return GetDiagnosticLogger(); }
};

// One shared instance, for wiring that has no owner of its own to keep it.
core::DiagnosticLog& ProcessDiagnostics();

}  // namespace utils

#endif  // PKG_UTILS_LOG_H_
