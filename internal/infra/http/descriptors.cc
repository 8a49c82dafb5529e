/*
 * Reads and raises the limit on open descriptors, and counts those in use by listing
 * /proc/self/fd. Failures lean towards refusing connections: an unreadable limit is returned as 0,
 * a failed count as SIZE_MAX.
 */
#include "internal/infra/http/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdint>

namespace httpd {

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : lim.rlim_cur;
}

uint64_t OpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : lim.rlim_cur;
}

size_t OpenDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return SIZE_MAX;
  size_t n = 0;
  while (const dirent* e = readdir(dir)) {
    // Skips "." and "..". With 10 descriptors open before the call, 11 entries are counted and 10
    // returned.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // The directory's own descriptor was counted while it was open.
  return n > 0 ? n - 1 : 0;
}

}  // namespace httpd
