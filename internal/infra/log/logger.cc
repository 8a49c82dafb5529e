/*
 * Maps the format and level settings onto logger options; the writer keeps its default value.
 */
#include "internal/infra/log/logger.h"

namespace logging {

core::Result<std::unique_ptr<Logger>> ProvideLogger(const config::Config& cfg) {
  LoggerOptions options;
  options.console = cfg.Log.Format == "console";
  options.level = ParseLevel(cfg.Log.Level);
  return std::make_unique<Logger>(std::move(options));
}

}  // namespace logging
