#ifndef INTERNAL_INFRA_VERSION_INFO_ON_DEMAND_H_
#define INTERNAL_INFRA_VERSION_INFO_ON_DEMAND_H_

#include <string>
#include <string_view>

#include "internal/core/version.h"

namespace version_info {

// The client versions of LoadedClientVersions for a binary that does not
// link the client libraries: each library is loaded (dlopen, by the soname
// the build linked against) only for this call and asked for its version.
// A binary that never asks so never pays for loading them and their own
// dependencies at start-up. A library that cannot be loaded, or lacks its
// version function, reads "unknown".
core::ClientVersions ClientVersionsOnDemand();

// core::VersionText for `binary` with ClientVersionsOnDemand(): the same
// text VersionText gives in a binary linked with the libraries.
std::string VersionTextOnDemand(std::string_view binary);

}  // namespace version_info

#endif  // INTERNAL_INFRA_VERSION_INFO_ON_DEMAND_H_
