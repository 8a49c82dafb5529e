/*
 * Supplies the build's version and revision, and joins them with the binary's name and the client
 * libraries' versions into the four-line version text.
 */
#include "internal/core/version.h"

#include <fmt/format.h>

namespace core {

std::string_view ProjectVersion() { return TELEGRAM_VERSION; }

std::string_view BuildRevision() { return TELEGRAM_REVISION; }

std::string VersionText(std::string_view binary,
                        const ClientVersions& clients) {
  return fmt::format("{} {}\nrevision: {}\nlibnats: {}\nlibpq: {}\n", binary,
                     ProjectVersion(), BuildRevision(), clients.nats,
                     clients.pq);
}

}  // namespace core
