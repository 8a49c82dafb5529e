#ifndef PKG_UTILS_ROLLING_FILE_H_
#define PKG_UTILS_ROLLING_FILE_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/core/error.h"
#include "internal/core/instant.h"
#include "internal/core/unique_fd.h"
#include "pkg/utils/log_config.h"

namespace utils {

// Where the log writes whole entries.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes `entry` in one piece; an error means the entry is lost.
  virtual core::Status Write(std::string_view entry) = 0;
};

// A log file that is rotated when it would grow beyond a size limit.
//
// The file is opened on the first write: an existing one for appending, a
// missing one created with rw------- in a directory created with
// rwxr-xr-x when needed. Rotation renames the file to
// "<name>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext>" beside it (one millisecond
// later when that name, or its .gz form, is taken, so that no rotated file
// is ever overwritten) and starts a new file with the permissions and owner
// of the old one. After each rotation, and when the file is first opened, a
// background task removes rotated files beyond `MaxBackups` or older than
// `MaxAge` days and gzips the others when `Compress` is set; one clean-up
// runs at a time, and requests made while one runs are folded into one more
// run.
//
// Thread-safe: writes and rotations are serialised by a lock of its own.
class RollingFile : public Sink {
 public:
  using Clock = std::function<core::Instant()>;

  // The size limit is `config.MaxSize` MiB (100 MiB when not above 0).
  explicit RollingFile(const RollingFileConfig& config);
  // For tests: a limit in bytes and a clock for rotation and age checks.
  RollingFile(const RollingFileConfig& config, int64_t max_bytes, Clock now);
  // Finishes a pending clean-up, then closes the file.
  ~RollingFile() override;

  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  // Errors: "write length %d exceeds maximum file size %d", "can't make
  // directories for new logfile: %s", "can't open new logfile: %s", "can't
  // rename log file: %s", "error getting log file info: %s", or the
  // system's write error.
  core::Status Write(std::string_view entry) override;

  // Blocks until no clean-up is pending or running.
  void WaitForCleanup();

  // The path of the current file.
  const std::string& filename() const { return filename_; }
  int64_t max_bytes() const { return max_bytes_; }

  // The size limit in bytes for `max_size_mib`.
  static int64_t MaxBytes(int64_t max_size_mib);
  // The path `filename` takes when rotated at `t` (read in UTC).
  static std::string BackupName(std::string_view filename,
                                const core::Instant& t);
  // The file used when no file name is configured: the program's name in
  // the directory of temporary files.
  static std::string DefaultFilename();

 private:
  core::Status OpenExistingOrNew(std::size_t write_len);
  core::Status OpenNew();
  core::Status Rotate();
  void RequestCleanup();
  void CleanupLoop();
  void CleanupOnce();

  const RollingFileConfig config_;
  const std::string filename_;
  const int64_t max_bytes_;
  const Clock now_;

  std::mutex mu_;  // guards fd_ and size_
  core::UniqueFd fd_;
  int64_t size_ = 0;

  std::mutex cleanup_mu_;  // guards the fields below
  std::condition_variable cleanup_cv_;
  bool cleanup_requested_ = false;
  bool cleanup_running_ = false;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

}  // namespace utils

#endif  // PKG_UTILS_ROLLING_FILE_H_
