#ifndef PKG_UTILS_COMPRESS_FILE_H_
#define PKG_UTILS_COMPRESS_FILE_H_

#include <string>

namespace utils {

// Gzips `src` into `dst` with the permissions and owner of `src`, then
// removes `src`: true when all of that succeeded. On a failure to write
// `dst` it is removed and `src` is kept. Blocks for the whole file; call
// from a thread that may wait.
bool CompressFile(const std::string& src, const std::string& dst);

}  // namespace utils

#endif  // PKG_UTILS_COMPRESS_FILE_H_
