/*
 * Returns TELEGRAM_VERSION and TELEGRAM_REVISION as views and publishes copies of both as labels
 * of one gauge, so the information sits in the labels, not the value.
 */
#include "internal/metrics/build_info.h"

#include <string>

namespace metrics {

std::string_view Version() { return TELEGRAM_VERSION; }
std::string_view Revision() { return TELEGRAM_REVISION; }

void RegisterBuildInfo(Registry& registry) {
  registry
      .AddGauge("telegram_build_info",
                "Version and source revision of the running build; always 1.",
                {{"version", std::string(Version())},
                 {"revision", std::string(Revision())}})
      .Set(1);
}

}  // namespace metrics
