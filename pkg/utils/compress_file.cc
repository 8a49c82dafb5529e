/*
 * Compresses one file into another through zlib and removes the source only once the compressed
 * copy is complete. The copy takes its mode and owner from the open source descriptor.
 */
#include "pkg/utils/compress_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

#include "internal/core/unique_fd.h"

namespace utils {

bool CompressFile(const std::string& src, const std::string& dst) {
  const core::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return false;
  const mode_t mode = st.st_mode & 07777;
  // The umask can clear mode bits here, and an existing file keeps its old mode, so fchmod sets
  // the bits again.
  core::UniqueFd out(
      ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode));
  if (!out) return false;
  (void)::fchmod(out.get(), mode);
  (void)::fchown(out.get(), st.st_uid, st.st_gid);
  gzFile gz = ::gzdopen(out.get(), "wb");
  if (gz == nullptr) {
    out.reset();
    ::unlink(dst.c_str());
    return false;
  }
  // gzclose flushes the trailer and closes the descriptor.
  out.release();
  bool ok = true;
  std::vector<char> buf(std::size_t{64} * 1024);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  // Closing writes out what zlib still buffers, so a full disk may show up only here.
  if (::gzclose(gz) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  // If this fails, both files remain and the result is false.
  return ::unlink(src.c_str()) == 0;
}

}  // namespace utils
