#include "tests/e2e/service_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/servers.h"
#include "tests/support/spawn.h"

namespace e2e {

std::string BuildDir() { return testsupport::BuildDir(); }

ChildProcess::ChildProcess(const std::string& program,
                           const std::vector<std::string>& args,
                           const std::string& cwd,
                           const std::vector<std::string>& env,
                           const std::vector<std::string>& unset) {
  const std::string dir = testsupport::TempDir();
  out_path_ = dir + "/stdout";
  err_path_ = dir + "/stderr";
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::SpawnOptions opts;
  opts.env = env;
  opts.unset = unset;
  opts.cwd = cwd;
  opts.stdout_path = out_path_;
  opts.stderr_path = err_path_;
  auto pid = testsupport::Spawn(argv, opts);
  if (pid) {
    pid_ = *pid;
  } else {
    // Reported as the shell reports a program it cannot run.
    std::ofstream(err_path_) << pid.error().Message() << "\n";
    status_ = 127;
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

void ChildProcess::Signal(int sig) const {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (!status_) status_ = testsupport::WaitChild(pid_, timeout);
  return status_;
}

std::string ChildProcess::Stdout() const {
  return testsupport::ReadFile(out_path_);
}
std::string ChildProcess::Stderr() const {
  return testsupport::ReadFile(err_path_);
}

bool ChildProcess::WaitForStderr(const std::string& text,
                                 std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Stderr().find(text) != std::string::npos;
}

}  // namespace e2e
