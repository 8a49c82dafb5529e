/*
 * Asks the linked NATS and libpq libraries for their versions at run time and hands both to
 * core::VersionText for the printed text.
 */
#include "internal/infra/version_info/version_info.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <nats/nats.h>

namespace version_info {

core::ClientVersions LoadedClientVersions() {
  core::ClientVersions versions;
  const char* nats = nats_GetVersion();
  versions.nats = nats != nullptr ? nats : "unknown";
  // PQlibVersion is major * 10000 + minor from version 10 on.
  const int pq = PQlibVersion();
  // For example, 150005 gives 15 and 5, printed as "15.5".
  versions.pq = fmt::format("{}.{}", pq / 10000, pq % 10000);
  return versions;
}

std::string VersionText(std::string_view binary) {
  return core::VersionText(binary, LoadedClientVersions());
}

}  // namespace version_info
