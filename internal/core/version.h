#ifndef INTERNAL_CORE_VERSION_H_
#define INTERNAL_CORE_VERSION_H_

#include <string>
#include <string_view>

namespace core {

// The project's version as CMake's project() gives it, e.g. "0.1.0".
std::string_view ProjectVersion();

// The source revision the build was configured from (`git describe --always
// --dirty`, e.g. "578a417-dirty"), or "unknown" when the source tree was not
// a git checkout.
std::string_view BuildRevision();

// The versions of the client libraries a binary is linked with, as their
// own version functions report them at run time.
struct ClientVersions {
  std::string nats;
  std::string pq;
};

// The text a binary prints for --version: a first line "NAME VERSION" (the
// form help2man reads), then the revision and the client libraries'
// versions, one "key: value" line each; ends with a newline.
std::string VersionText(std::string_view binary, const ClientVersions& clients);

}  // namespace core

#endif  // INTERNAL_CORE_VERSION_H_
