#ifndef INTERNAL_INFRA_LOG_LOGGER_H_
#define INTERNAL_INFRA_LOG_LOGGER_H_

#include <memory>

#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/infra/config/config.h"

namespace logging {

// Builds the service logger from log.format and log.level: the console
// preset when the format is exactly "console", else the JSON preset. Both
// write to standard error; this does not fail in practice.
core::Result<std::unique_ptr<Logger>> ProvideLogger(const config::Config& cfg);

}  // namespace logging

#endif  // INTERNAL_INFRA_LOG_LOGGER_H_
