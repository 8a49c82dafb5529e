#include "internal/infra/version_info/on_demand.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace version_info {
namespace {

// The library stays loaded: this runs once, just before the process prints
// and exits, and a version string must outlive the handle.
void* Symbol(const char* soname, const char* name) {
  void* lib = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  return lib != nullptr ? ::dlsym(lib, name) : nullptr;
}

}  // namespace

core::ClientVersions ClientVersionsOnDemand() {
  core::ClientVersions versions{.nats = "unknown", .pq = "unknown"};
  using NatsVersionFn = const char* (*)();
  if (auto* fn = reinterpret_cast<NatsVersionFn>(
          Symbol(TELEGRAM_NATS_SONAME, "nats_GetVersion"))) {
    if (const char* v = fn(); v != nullptr) versions.nats = v;
  }
  using PqVersionFn = int (*)();
  if (auto* fn = reinterpret_cast<PqVersionFn>(
          Symbol(TELEGRAM_PQ_SONAME, "PQlibVersion"))) {
    // Major * 10000 + minor from version 10 on, as LoadedClientVersions
    // reads it.
    const int pq = fn();
    versions.pq = fmt::format("{}.{}", pq / 10000, pq % 10000);
  }
  return versions;
}

std::string VersionTextOnDemand(std::string_view binary) {
  return core::VersionText(binary, ClientVersionsOnDemand());
}

}  // namespace version_info
