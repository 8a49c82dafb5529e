/*
 * Appends whole log entries to a file of limited size and keeps the rotated files beside it in
 * bounds. A write opens the file when none is open, rotates it if the entry would cross the limit,
 * and then appends, all under mu_. Opening and rotating also raise a request for a clean-up
 * thread, which finds rotated files by the timestamp in their names, deletes surplus and old ones
 * and compresses the rest. Its flags have their own lock, cleanup_mu_, which may be taken while
 * mu_ is held but not the other way round; the thread scans without either lock, so writers need
 * not wait for it.
 */
#include "pkg/utils/rolling_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/core/sys_io.h"
#include "internal/core/time_text.h"
#include "internal/core/unique_fd.h"
#include "pkg/utils/compress_file.h"

namespace utils {
namespace {

using core::Code;
using core::Errorf;
using core::Status;

constexpr int64_t kMiB = int64_t{1024} * 1024;
constexpr int64_t kDefaultMaxSizeMiB = 100;
constexpr std::string_view kCompressSuffix = ".gz";

std::string SysMessage(int err) { return core::ErrnoText(err); }

// "op path: message", the form of a failed system call in this log's
// error texts.
std::string SysError(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += SysMessage(err);
  return out;
}

// The directory of `path` (empty for a bare name) and its last element.
std::filesystem::path DirOf(std::string_view path) {
  return std::filesystem::path(path).parent_path();
}

std::string BaseOf(std::string_view path) {
  return std::filesystem::path(path).filename().string();
}

// `name` in `dir` (just `name` when `dir` is empty or ".").
std::string JoinPath(const std::filesystem::path& dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  return (dir / name).string();
}

// The extension of a file name: from its last dot on, or empty.
std::string_view ExtOf(std::string_view base) {
  // Only the last dot counts: "d.tar.gz" has the extension ".gz". The result points into the
  // argument, which must outlive it.
  const std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// Creates `dir` and its missing parents with rwxr-xr-x. On failure `failed`
// is the path that could not be made. mkdir(2) rather than
// std::filesystem::create_directories: the mode is rwxr-xr-x under the
// umask, and the error names the very part that failed.
bool MakeDirs(const std::filesystem::path& dir, std::string& failed, int& err) {
  struct stat st {};
  // An empty directory means a bare file name, which lives in the working directory and needs
  // nothing made.
  if (dir.empty() || (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    return true;
  }
  std::filesystem::path part;
  // Builds the path one element at a time: "a/b/c" tries "a", then "a/b", then "a/b/c". An element
  // that already exists as a directory is passed over, which also covers another process making it
  // in the meantime.
  for (const std::filesystem::path& element : dir) {
    part /= element;
    if (::mkdir(part.c_str(), 0755) == 0) continue;
    err = errno;
    if (err == EEXIST) {
      if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      // The name exists but is not a directory. "Not a directory" tells the reader more than "file
      // exists" would.
      err = ENOTDIR;
    }
    failed = part.string();
    return false;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link also counts as a taken name.
  return ::lstat(path.c_str(), &st) == 0;
}

// "2024-08-14T06-29-24.123" for `t` in UTC.
std::string BackupTimestamp(const core::Instant& t) {
  std::string out;
  core::AppendDateTime(out, core::WallClockOf(t.UnixSeconds()));
  // The time of day takes '-' where RFC 3339 has ':'.
  std::replace(out.end() - 8, out.end(), ':', '-');
  out += '.';
  // The fraction is cut, not rounded: 123,999,999 ns gives 123.
  core::AppendDigits(out, t.Nanos() / 1'000'000, 3);
  return out;
}

// Reads a timestamp of BackupTimestamp's form into milliseconds since the
// epoch; false when `ts` is not exactly of that form or not a real time.
bool ParseBackupTimestamp(std::string_view ts, int64_t& unix_millis) {
  static constexpr std::string_view kForm = "dddd-dd-ddTdd-dd-dd.ddd";
  // The length is compared first so that the loop can index both strings with one counter. The
  // digit checks in that loop are what lets num convert characters without tests of its own.
  if (ts.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    if (kForm[i] == 'd' ? (ts[i] < '0' || ts[i] > '9') : ts[i] != kForm[i]) {
      return false;
    }
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (ts[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  const int millis = num(20, 3);
  const std::chrono::year_month_day date{
      std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
      std::chrono::day{static_cast<unsigned>(day)}};
  // ok() also refuses a day past the end of its month, e.g. 02-30.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return false;
  const int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  // For "1970-01-02T00-00-01.005" there is 1 day, so (86400 + 1) * 1000 + 5 = 86401005.
  unix_millis =
      ((days * 86400) + int64_t{hour} * 3600 + int64_t{minute} * 60 + second) *
          1000 +
      millis;
  return true;
}

core::Instant AddMillis(const core::Instant& t, int64_t millis) {
  // Carries whole seconds out of the sum: 999,500,000 ns plus 1 ms is 1,000,500,000 ns, which
  // becomes one more second and 500,000 ns. A negative remainder borrows a second, keeping the
  // nanoseconds within 0 to 999,999,999.
  int64_t nanos = t.Nanos() + millis * 1'000'000;
  int64_t secs = t.UnixSeconds() + nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  return core::Instant(secs, static_cast<int32_t>(nanos), 0);
}

// Moves `from` to `to` unless `to` exists. Sets `taken` when it does.
bool RenameNoReplace(const std::string& from, const std::string& to,
                     bool& taken, int& err) {
  // Lets the caller tell a taken name, worth another try under a later timestamp, from a failure
  // that a new name would not cure.
  taken = false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return true;
  }
  err = errno;
  if (err == EEXIST) {
    taken = true;
    return false;
  }
  if (err != EINVAL && err != ENOSYS) return false;
  // The file system cannot refuse to replace; the caller has checked that
  // the name is free.
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  err = errno;
  return false;
}

bool WriteAll(int fd, std::string_view data, int& err) {
  err = core::WriteAll(fd, data);
  return err == 0;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Backup {
  std::string name;  // in the file's directory
  int64_t unix_millis;
};

}  // namespace

RollingFile::RollingFile(const RollingFileConfig& config)
    : RollingFile(config, MaxBytes(config.MaxSize), &core::Instant::NowUtc) {}

RollingFile::RollingFile(const RollingFileConfig& config, int64_t max_bytes,
                         Clock now)
    : config_(config),
      filename_(config.Filename.empty() ? DefaultFilename() : config.Filename),
      max_bytes_(max_bytes),
      now_(std::move(now)) {}

RollingFile::~RollingFile() {
  {
    // The flag is set under the lock so that the loop cannot miss it between testing its condition
    // and going to sleep. The join has to finish before the members the thread uses are destroyed.
    std::lock_guard<std::mutex> l(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

int64_t RollingFile::MaxBytes(int64_t max_size_mib) {
  if (max_size_mib <= 0) return kDefaultMaxSizeMiB * kMiB;
  // Compares by division because the product itself could overflow. Values too large for bytes in
  // 64 bits become the largest limit instead, and 0 or less gives 100 * 1048576 = 104857600.
  if (max_size_mib > std::numeric_limits<int64_t>::max() / kMiB) {
    return std::numeric_limits<int64_t>::max();
  }
  return max_size_mib * kMiB;
}

std::string RollingFile::BackupName(std::string_view filename,
                                    const core::Instant& t) {
  // The timestamp goes between stem and extension: "out/d.log" becomes
  // "out/d-2024-08-14T06-29-24.123.log". CleanupOnce takes names apart by the same rule, so the
  // two must change together.
  const std::string base = BaseOf(filename);
  const std::string_view ext = ExtOf(base);
  std::string name(base.substr(0, base.size() - ext.size()));
  name += '-';
  name += BackupTimestamp(t);
  name += ext;
  return JoinPath(DirOf(filename), name);
}

std::string RollingFile::DefaultFilename() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string name = program_invocation_short_name;
  if (name.empty()) name = "telegram";
  return JoinPath(dir, name + "-diagnostic.log");
}

Status RollingFile::Write(std::string_view entry) {
  std::lock_guard<std::mutex> l(mu_);
  const auto len = static_cast<int64_t>(entry.size());
  // Refused before the file is touched, since even an empty file could not hold the entry. With a
  // limit of 10, an entry of 10 bytes passes and one of 11 does not.
  if (len > max_bytes_) {
    return Errorf(Code::kInvalidArgument,
                  "write length {} exceeds maximum file size {}", len,
                  max_bytes_);
  }
  if (!fd_) {
    if (Status s = OpenExistingOrNew(entry.size()); !s) return s;
  }
  // After a fresh open this does not rotate a second time, because the opening step has already
  // made room for the entry.
  if (size_ + len > max_bytes_) {
    if (Status s = Rotate(); !s) return s;
  }
  int err = 0;
  const bool ok = WriteAll(fd_.get(), entry, err);
  // Count what reached the file even when the write broke off.
  struct stat st {};
  if (ok) {
    size_ += len;
  } else if (::fstat(fd_.get(), &st) == 0) {
    // Asks the file for its real size, because an unknown part of the entry may have arrived.
    // Without this the next limit check would work from a count that is too low.
    size_ = st.st_size;
  }
  if (!ok) return Errorf(Code::kIo, "{}", SysError("write", filename_, err));
  return core::Ok();
}

Status RollingFile::OpenExistingOrNew(std::size_t write_len) {
  // Requested here as well as after a rotation, so that files left by earlier runs are cleaned up
  // even if this run does not rotate.
  RequestCleanup();
  struct stat st {};
  if (::stat(filename_.c_str(), &st) != 0) {
    const int err = errno;
    // ENOTDIR: a part of the directory path is a file; OpenNew says so.
    if (err == ENOENT || err == ENOTDIR) return OpenNew();
    return Errorf(Code::kIo, "error getting log file info: {}",
                  SysError("stat", filename_, err));
  }
  // A file left by an earlier run may be nearly full. With a limit of 10, a file of 8 bytes and an
  // entry of 3 it is rotated at once, as 11 is over the limit.
  if (st.st_size + static_cast<int64_t>(write_len) > max_bytes_) {
    return Rotate();
  }
  core::UniqueFd fd(::open(filename_.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC));
  // A file that cannot be appended to is set aside for a new one.
  if (!fd) return OpenNew();
  fd_ = std::move(fd);
  size_ = st.st_size;
  return core::Ok();
}

Status RollingFile::OpenNew() {
  const std::filesystem::path dir = DirOf(filename_);
  int err = 0;
  std::string failed;
  if (!MakeDirs(dir, failed, err)) {
    return Errorf(Code::kIo, "can't make directories for new logfile: {}",
                  SysError("mkdir", failed, err));
  }
  mode_t mode = 0600;
  struct stat st {};
  const bool had_file = ::stat(filename_.c_str(), &st) == 0;
  if (had_file) {
    // Taken from the old file before it is renamed, so that the new one can be given the same
    // permission bits and, below, the same owner.
    mode = st.st_mode & 07777;
    core::Instant t = now_();
    // Moves the timestamp on by 1 ms until a name is free. The bound keeps the loop finite:
    // attempt 100000 skips the existence test, and if its rename fails the error is returned.
    for (int attempt = 0;; ++attempt, t = AddMillis(t, 1)) {
      const std::string backup = BackupName(filename_, t);
      // The .gz form counts as taken too: compressing would replace it.
      if (attempt < 100000 &&
          (Exists(backup) || Exists(backup + std::string(kCompressSuffix)))) {
        continue;
      }
      bool taken = false;
      if (RenameNoReplace(filename_, backup, taken, err)) break;
      if (taken && attempt < 100000) continue;
      return Errorf(Code::kIo, "can't rename log file: {}",
                    SysError("rename", filename_ + " " + backup, err));
    }
  }
  core::UniqueFd fd(::open(filename_.c_str(),
                           O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) {
    err = errno;
    return Errorf(Code::kIo, "can't open new logfile: {}",
                  SysError("open", filename_, err));
  }
  // The creation mode passes through the umask; set it exactly.
  (void)::fchmod(fd.get(), mode);
  // A process without privileges may not be able to set the owner. The result is ignored because
  // the file is open for this process either way.
  if (had_file) (void)::fchown(fd.get(), st.st_uid, st.st_gid);
  fd_ = std::move(fd);
  size_ = 0;
  return core::Ok();
}

Status RollingFile::Rotate() {
  // Closed first so that a failure in OpenNew leaves no descriptor behind. The next Write then
  // sees none and goes through the opening step again.
  fd_.reset();
  if (Status s = OpenNew(); !s) return s;
  RequestCleanup();
  return core::Ok();
}

void RollingFile::RequestCleanup() {
  // With no clean-up setting in force, the thread is not started at all.
  if (config_.MaxBackups <= 0 && config_.MaxAge <= 0 && !config_.Compress) {
    return;
  }
  std::lock_guard<std::mutex> l(cleanup_mu_);
  if (stopping_) return;
  // A flag, not a counter: requests that arrive during a run leave it set once and lead to a
  // single further run.
  cleanup_requested_ = true;
  if (!cleanup_thread_.joinable()) {
    cleanup_thread_ = std::thread([this] { CleanupLoop(); });
  }
  cleanup_cv_.notify_all();
}

void RollingFile::WaitForCleanup() {
  std::unique_lock<std::mutex> l(cleanup_mu_);
  // Shares its condition variable with the clean-up thread, which is why the code uses notify_all;
  // waking a single waiter could pick the wrong one.
  cleanup_cv_.wait(l,
                   [this] { return !cleanup_requested_ && !cleanup_running_; });
}

void RollingFile::CleanupLoop() {
  std::unique_lock<std::mutex> l(cleanup_mu_);
  for (;;) {
    cleanup_cv_.wait(l, [this] { return cleanup_requested_ || stopping_; });
    // A pending request goes before stopping, so the destructor waits for one last run instead of
    // dropping it.
    if (!cleanup_requested_) return;  // stopping, nothing pending
    cleanup_requested_ = false;
    // Set in the same locked section that clears the request, so WaitForCleanup cannot find both
    // flags false while a run is about to begin.
    cleanup_running_ = true;
    l.unlock();
    CleanupOnce();
    l.lock();
    cleanup_running_ = false;
    cleanup_cv_.notify_all();
  }
}

void RollingFile::CleanupOnce() {
  const std::filesystem::path dir = DirOf(filename_);
  const std::string base = BaseOf(filename_);
  const std::string_view ext = ExtOf(base);
  const std::string prefix =
      std::string(base.substr(0, base.size() - ext.size())) + "-";
  const std::string gz_ext = std::string(ext) + std::string(kCompressSuffix);

  std::vector<Backup> files;
  {
    std::unique_ptr<DIR, DirCloser> d(
        ::opendir(dir.empty() ? "." : dir.c_str()));
    // The directory may not exist yet, because the first request is made before the log file is
    // created.
    if (!d) return;
    while (const dirent* e = ::readdir(d.get())) {
      const std::string_view name = e->d_name;
      if (name.size() < prefix.size() ||
          name.substr(0, prefix.size()) != prefix) {
        continue;
      }
      std::string_view rest = name.substr(prefix.size());
      std::string_view ts;
      // The compressed form is tested first. For a log without an extension the second test
      // matches any name, and ".gz" would be left on the timestamp.
      if (rest.size() >= gz_ext.size() &&
          rest.substr(rest.size() - gz_ext.size()) == gz_ext) {
        ts = rest.substr(0, rest.size() - gz_ext.size());
      } else if (rest.size() >= ext.size() &&
                 rest.substr(rest.size() - ext.size()) == ext) {
        ts = rest.substr(0, rest.size() - ext.size());
      } else {
        continue;
      }
      int64_t millis = 0;
      // Keeps unrelated files that merely share the prefix out of the list: for "d.log", a file
      // "d-old.log" passes the name tests but has no valid timestamp.
      if (!ParseBackupTimestamp(ts, millis)) continue;
      struct stat st {};
      const std::string path = JoinPath(dir, name);
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      files.push_back({std::string(name), millis});
    }
  }
  // Newest first.
  std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) {
    return a.unix_millis != b.unix_millis ? a.unix_millis > b.unix_millis
                                          : a.name < b.name;
  });

  auto is_compressed = [](std::string_view name) {
    return name.size() >= kCompressSuffix.size() &&
           name.substr(name.size() - kCompressSuffix.size()) == kCompressSuffix;
  };

  std::vector<Backup> remove;
  if (config_.MaxBackups > 0 &&
      config_.MaxBackups < static_cast<int64_t>(files.size())) {
    // A rotated file and its compressed form count as one.
    std::set<std::string> preserved;
    std::vector<Backup> remaining;
    for (Backup& f : files) {
      std::string key = f.name;
      if (is_compressed(key)) key.resize(key.size() - kCompressSuffix.size());
      preserved.insert(std::move(key));
      // With MaxBackups 2 and the files A.log, A.log.gz, B.log and C.log, the set grows to 1, 1, 2
      // and 3, so only C.log is removed.
      if (static_cast<int64_t>(preserved.size()) > config_.MaxBackups) {
        remove.push_back(std::move(f));
      } else {
        remaining.push_back(std::move(f));
      }
    }
    files = std::move(remaining);
  }
  if (config_.MaxAge > 0) {
    constexpr int64_t kMillisPerDay = 86400LL * 1000;
    // Runs on the clean-up thread without mu_, so the clock has to bear being called while a
    // rotation calls it too.
    const core::Instant now = now_();
    const int64_t now_millis =
        now.UnixSeconds() * 1000 + now.Nanos() / 1'000'000;
    // Very large ages are capped at half the 64-bit range, which keeps both the product here and
    // the subtraction below from overflowing.
    const int64_t age_millis =
        config_.MaxAge > std::numeric_limits<int64_t>::max() / kMillisPerDay / 2
            ? std::numeric_limits<int64_t>::max() / 2
            : config_.MaxAge * kMillisPerDay;
    const int64_t cutoff = now_millis - age_millis;
    std::vector<Backup> remaining;
    for (Backup& f : files) {
      // A file exactly at the cutoff stays; with MaxAge 1 it has to be more than 86,400,000 ms old
      // to go.
      if (f.unix_millis < cutoff) {
        remove.push_back(std::move(f));
      } else {
        remaining.push_back(std::move(f));
      }
    }
    files = std::move(remaining);
  }
  // A file that cannot be removed stays in the directory and is considered again by the next run.
  for (const Backup& f : remove) ::unlink(JoinPath(dir, f.name).c_str());
  // Comes after the removals and covers only the files that were kept, so no work goes into
  // compressing one that is to be deleted.
  if (config_.Compress) {
    for (const Backup& f : files) {
      if (is_compressed(f.name)) continue;
      const std::string path = JoinPath(dir, f.name);
      CompressFile(path, path + std::string(kCompressSuffix));
    }
  }
}

}  // namespace utils
