#ifndef TESTS_SUPPORT_SPAWN_H_
#define TESTS_SUPPORT_SPAWN_H_

// Child processes for tests: servers, the service binary, the tools and
// scripts, all started the same way.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace testsupport {

struct SpawnOptions {
  // "NAME=VALUE" entries set in the child's environment over the test's own.
  std::vector<std::string> env;
  // Names removed from the child's environment.
  std::vector<std::string> unset;
  // The child's working directory; empty: the test's.
  std::string cwd;
  // Standard input read from this file; empty: /dev/null.
  std::string stdin_path;
  // Standard output and standard error written to these files, created
  // when missing and truncated unless `append`; empty: /dev/null. The same
  // path for both shares one descriptor, so the lines interleave in order.
  std::string stdout_path;
  std::string stderr_path;
  bool append = false;
  // A descriptor of the test handed to the child as its descriptor 3;
  // -1 for none.
  int pass_fd = -1;
  // RunToEnd() only: the processes the program leaves running (the servers
  // a script starts in the background) become children of this process, so
  // that AwaitGone() reaps them the moment they end; otherwise they stay
  // zombies until the system's init gets to them.
  bool adopt_orphans = false;
};

// Starts `argv` (argv[0] is looked up in PATH when it holds no "/") as a
// child process with an empty signal mask and default signal handlers. The
// child inherits no descriptor but 0, 1, 2 and the one of `pass_fd`, so a
// test's sockets never stay open in a server. Fails with kIo when a file
// cannot be opened or the program cannot be run. The caller reaps the
// child with WaitChild().
core::Result<pid_t> Spawn(const std::vector<std::string>& argv,
                          const SpawnOptions& opts = {});

// Waits up to `timeout` for the child `pid` to end and reaps it. Returns
// its exit status, 128 + the signal number when a signal ended it, or
// nullopt when it still runs at the deadline.
std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds timeout);

// True while `pid` is a live process; one that ended but was not reaped
// yet counts as gone.
bool ProcessRunning(pid_t pid);

// Waits up to `timeout` until `pid` has ended, reaping it when it is a
// child of this process (see SpawnOptions::adopt_orphans). True when it ended
// in time.
bool AwaitGone(pid_t pid, std::chrono::milliseconds timeout);

// Runs `argv` to its end (see Spawn()). Fails with kUnavailable, quoting
// the command line, its exit status and the end of `log_path`, unless it
// exits with status 0; standard output and standard error are appended to
// `log_path`.
core::Status RunToEnd(const std::vector<std::string>& argv,
                      const std::string& log_path, SpawnOptions opts = {});

// What a program run by RunCaptured() left: its exit status (as WaitChild
// gives it; nullopt when it did not end in time and was killed), standard
// output and standard error.
struct Captured {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs `argv` (see Spawn()) with its standard output and standard error in
// `scratch` + ".out" and ".err" (any paths in `opts` are replaced), waits
// up to `timeout` for its end, killing it at the deadline, and reads both
// files. Fails with Spawn()'s error.
core::Result<Captured> RunCaptured(
    const std::vector<std::string>& argv, const std::string& scratch,
    SpawnOptions opts = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The bytes of the file at `path`, such as what a child wrote; empty when
// it cannot be read.
std::string ReadFile(const std::string& path);

// The last `lines` lines of the file at `path`, for error messages.
std::string LogTail(const std::string& path, int lines = 15);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_SPAWN_H_
