/*
 * Closes the held descriptor before replacing it, unless both are equal.
 */
#include "internal/core/unique_fd.h"

#include <unistd.h>

namespace core {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace core
