/*
 * Wraps read and write in loops that hide interruptions and partial transfers, and turns errno
 * values into message text.
 */
#include "internal/core/sys_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace core {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write, the next round starts at the first byte not yet written.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int ReadAll(int fd, std::string& out) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string ErrnoText(int err) {
  std::string msg = std::strerror(err);
  // Changes ASCII capitals alone, whatever the locale.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] += 'a' - 'A';
  return msg;
}

}  // namespace core
