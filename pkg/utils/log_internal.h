#ifndef PKG_UTILS_LOG_INTERNAL_H_
#define PKG_UTILS_LOG_INTERNAL_H_

#include <memory>
#include <string>
#include <string_view>

#include "pkg/utils/log.h"

namespace utils {

// The mode of the diagnostic log: TELE_MODE, or "dev" when it is unset or
// empty.
std::string DiagnosticMode();

// The configuration file of `mode`: ".configs/logger.json" for "prod",
// "./configs/logger.test.json" for "test", "./configs/logger.dev.json" for
// every other mode. Relative to the working directory.
std::string_view ConfigPathOfMode(std::string_view mode);

struct BuildOptions {
  int stdout_fd = 1;  // entries in the dev and test modes, "Error loading..."
  int stderr_fd = 2;  // the fallback logger and write-error reports
};

// Builds a new diagnostic logger for `mode` from its configuration file, or
// the fallback logger after writing "Error loading config: %v" to
// `stdout_fd`. GetDiagnosticLogger does this once per process; tests call
// it directly to build as many as they need.
std::unique_ptr<DiagnosticLogger> BuildDiagnosticLogger(
    std::string_view mode, const BuildOptions& options);

}  // namespace utils

#endif  // PKG_UTILS_LOG_INTERNAL_H_
