#ifndef TESTS_E2E_SERVICE_PROCESS_H_
#define TESTS_E2E_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// A program of the build run as a child process in a working directory of
// its own, with its standard output and standard error kept in files.
class ChildProcess {
 public:
  // Starts `program` (a path) with `args`; `env` entries ("K=V") are added
  // to the test's own environment, `unset` names are removed from it.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& cwd, const std::vector<std::string>& env = {},
               const std::vector<std::string>& unset = {});
  // Kills the process if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status, or nullopt when the process did not end in time. A
  // death by a signal is reported as 128 + the signal number.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard error holds `text`.
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds timeout) const;

 private:
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The build directory, absolute (see testsupport::BuildDir()).
std::string BuildDir();

}  // namespace e2e

#endif  // TESTS_E2E_SERVICE_PROCESS_H_
