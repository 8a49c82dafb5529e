#include "tools/telegram_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/core/sys_io.h"
#include "internal/core/unique_fd.h"

namespace tools {
namespace {

// True for a line (with its line end) that is "NNNN" and nothing else.
bool IsEndOfMessage(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line == "NNNN";
}

// Reads all of `fd` into `out`. A regular file is read in one piece into a
// buffer of its size (a stream of telegrams is megabytes, read a few
// kilobytes at a time it costs more than its parse); whatever it grew by
// meanwhile is read after. Returns 0 or the errno of the failed read.
int ReadFile(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.resize(done);
        return errno;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
  }
  return core::ReadAll(fd, out);
}

}  // namespace

core::Result<std::string> ReadInput(const std::string& path) {
  // Plain reads, not a stream: a directory or a device that fails to read
  // is an error value here, where a file stream throws from inside its
  // buffer.
  std::string data;
  if (path == "-") {
    if (const int err = ReadFile(STDIN_FILENO, data); err != 0) {
      return core::Errorf(core::Code::kIo, "cannot read standard input: {}",
                          std::strerror(err));
    }
    return data;
  }
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return core::Errorf(core::Code::kIo, "cannot read {}: {}", path,
                        std::strerror(errno));
  }
  if (const int err = ReadFile(fd.get(), data); err != 0) {
    return core::Errorf(core::Code::kIo, "cannot read {}: {}", path,
                        std::strerror(err));
  }
  return data;
}

std::vector<std::string_view> SplitTelegrams(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t line = 0;
  while (line < text.size()) {
    std::size_t end = text.find('\n', line);
    const std::size_t next =
        end == std::string_view::npos ? text.size() : end + 1;
    if (IsEndOfMessage(text.substr(line, next - line))) {
      out.push_back(text.substr(start, next - start));
      start = next;
    }
    line = next;
  }
  const std::string_view rest = text.substr(start);
  if (rest.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) {
    out.push_back(rest);
  }
  return out;
}

}  // namespace tools
