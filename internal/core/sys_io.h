#ifndef INTERNAL_CORE_SYS_IO_H_
#define INTERNAL_CORE_SYS_IO_H_

#include <string>
#include <string_view>

namespace core {

// Writes all of `data` to `fd`, retrying interrupted and short writes.
// Returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

// Reads from `fd` until end of file, appending to `out` and retrying
// interrupted reads. Returns 0, or the errno of the read that failed (what
// was read before it stays in `out`).
int ReadAll(int fd, std::string& out);

// The text of errno value `err` with its first letter in lower case ("no
// such file or directory"), the form error messages chain after a colon.
std::string ErrnoText(int err);

}  // namespace core

#endif  // INTERNAL_CORE_SYS_IO_H_
