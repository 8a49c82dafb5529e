#ifndef INTERNAL_INFRA_VERSION_INFO_VERSION_INFO_H_
#define INTERNAL_INFRA_VERSION_INFO_VERSION_INFO_H_

#include <string>
#include <string_view>

#include "internal/core/version.h"

namespace version_info {

// The versions of the NATS client and of libpq this process loaded, read
// from the libraries themselves (nats_GetVersion, PQlibVersion), so that a
// package built against one and run with another tells the truth.
core::ClientVersions LoadedClientVersions();

// core::VersionText for `binary` with the loaded client versions: what
// every binary prints for --version.
std::string VersionText(std::string_view binary);

}  // namespace version_info

#endif  // INTERNAL_INFRA_VERSION_INFO_VERSION_INFO_H_
