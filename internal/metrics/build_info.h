#ifndef INTERNAL_METRICS_BUILD_INFO_H_
#define INTERNAL_METRICS_BUILD_INFO_H_

#include <string_view>

#include "internal/metrics/registry.h"

namespace metrics {

// The version of the build and the source revision it was configured from
// ("unknown" outside a git checkout).
std::string_view Version();
std::string_view Revision();

// Registers telegram_build_info{version,revision} with the value 1.
void RegisterBuildInfo(Registry& registry);

}  // namespace metrics

#endif  // INTERNAL_METRICS_BUILD_INFO_H_
