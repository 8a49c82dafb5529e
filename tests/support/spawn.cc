/*
 * Starts child processes with fixed descriptors, environment and signal state, then waits for them
 * by polling or blocking. Spawn builds a SpawnPlan, which records what the child does before it
 * executes the program, and hands it to posix_spawnp together with the merged environment.
 * RunToEnd and RunCaptured sit on top: they choose the output files, wait for the pid and read the
 * files back for the caller or an error message. A child's status can be collected once, so
 * whichever wait reaps a pid first leaves nothing for a later one.
 */
#include "tests/support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

using core::Code;
using core::Errorf;

// The test's environment with `opts` applied.
std::vector<std::string> ChildEnvironment(const SpawnOptions& opts) {
  // An entry without "=" yields its whole text, since substr accepts npos as a length.
  auto name_of = [](const std::string& entry) {
    return entry.substr(0, entry.find('='));
  };
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = name_of(entry);
    bool drop = false;
    for (const std::string& u : opts.unset) drop = drop || u == name;
    // Inherited entries that `env` sets again are dropped, so no name appears twice. `unset`
    // filters inherited entries alone: a name in both lists still reaches the child with the value
    // from `env`.
    for (const std::string& kv : opts.env) drop = drop || name_of(kv) == name;
    if (!drop) out.push_back(entry);
  }
  out.insert(out.end(), opts.env.begin(), opts.env.end());
  return out;
}

// The result points into `strings`, which must outlive it and stay unmodified. The closing nullptr
// marks the end of the list for posix_spawnp.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string Describe(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// posix_spawn's file actions and attributes, released on every way out.
class SpawnPlan {
 public:
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
    if (passed_ >= 0) close(passed_);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  core::Status Prepare(const SpawnOptions& opts) {
    const std::string in =
        opts.stdin_path.empty() ? "/dev/null" : opts.stdin_path;
    const int out_flags =
        O_WRONLY | O_CREAT | (opts.append ? O_APPEND : O_TRUNC);
    // The files are opened here rather than in the child so that a missing
    // directory is reported as an error instead of an exit status.
    for (const std::string* path :
         {&in, &opts.stdout_path, &opts.stderr_path}) {
      if (path->empty() || *path == "/dev/null") continue;
      // Compares addresses, not text, so an output path spelled like the input path still gets the
      // output flags.
      const int flags = path == &in ? O_RDONLY : out_flags;
      // Without `append` this open already empties the output file, even if the spawn fails later.
      const int fd = open(path->c_str(), flags | O_CLOEXEC, 0644);
      if (fd < 0) {
        return Errorf(Code::kIo, "open {}: {}", *path, std::strerror(errno));
      }
      close(fd);
    }
    // The child performs the actions in the order they are added here.
    posix_spawn_file_actions_addopen(&actions_, 0, in.c_str(), O_RDONLY, 0);
    auto output = [&](int target, const std::string& path) {
      // Two separate opens of one file would each keep their own offset and, without O_APPEND,
      // overwrite each other. Descriptor 2 therefore duplicates 1, which must already be open.
      if (target == 2 && !path.empty() && path == opts.stdout_path) {
        posix_spawn_file_actions_adddup2(&actions_, 1, 2);
        return;
      }
      posix_spawn_file_actions_addopen(
          &actions_, target, path.empty() ? "/dev/null" : path.c_str(),
          path.empty() ? O_WRONLY : out_flags, 0644);
    };
    output(1, opts.stdout_path);
    output(2, opts.stderr_path);
    int first_closed = 3;
    if (opts.pass_fd >= 0) {
      // A copy above the standard descriptors, so that the dup2 below
      // always clears close-on-exec, whatever number the caller's has.
      passed_ = fcntl(opts.pass_fd, F_DUPFD_CLOEXEC, 10);
      if (passed_ < 0) {
        return Errorf(Code::kIo, "dup descriptor {}: {}", opts.pass_fd,
                      std::strerror(errno));
      }
      // With `pass_fd` 7 and descriptor 10 free, the copy is 10, the child gets it as 3, and the
      // closefrom below starts at 4, closing both 7 and 10 there.
      posix_spawn_file_actions_adddup2(&actions_, passed_, 3);
      first_closed = 4;
    }
    posix_spawn_file_actions_addclosefrom_np(&actions_, first_closed);
    // Added after the opens, so relative file paths resolve against the test's directory, as in
    // the check above. A relative program path containing "/" resolves against `cwd`.
    if (!opts.cwd.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions_, opts.cwd.c_str());
    }
    // A test may block signals for a signalfd or ignore some: servers and
    // the service start with none of that.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    // The mask and the default set take effect only with these flags.
    posix_spawnattr_setflags(&attr_,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return core::Ok();
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  // Stays open until the destructor, because the child duplicates it during the spawn; -1 when
  // there is no copy.
  int passed_ = -1;
};

// This process reaps the orphans of its descendants while one lives. Held
// only around a program that leaves processes behind: orphans of programs
// the tests start otherwise still go to init.
class OrphanReaper {
 public:
  OrphanReaper() {
    std::lock_guard lock(mu_);
    // The setting belongs to the whole process, so overlapping holders are counted: the first
    // turns it on, the last turns it off. The lock keeps count and setting in step.
    if (holders_++ == 0) prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~OrphanReaper() {
    std::lock_guard lock(mu_);
    if (--holders_ == 0) prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

 private:
  static inline std::mutex mu_;
  static inline int holders_ = 0;
};

// Exit code 3 gives 3; death by SIGKILL (9) gives 137, the same as a plain exit with 137.
int DecodeStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

core::Result<pid_t> Spawn(const std::vector<std::string>& argv,
                          const SpawnOptions& opts) {
  if (argv.empty()) {
    return core::Error(Code::kInvalidArgument, "spawn: no program");
  }
  SpawnPlan plan;
  if (auto st = plan.Prepare(opts); !st) return tl::unexpected(st.error());
  // Pointers() needs mutable strings, hence the copy; `args` and `envs` must live until
  // posix_spawnp returns.
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = ChildEnvironment(opts);
  std::vector<char*> arg_ptrs = Pointers(args);
  std::vector<char*> env_ptrs = Pointers(envs);
  pid_t pid = 0;
  // The error comes back as the return value, not through errno.
  const int rc = posix_spawnp(&pid, arg_ptrs[0], plan.actions(), plan.attr(),
                              arg_ptrs.data(), env_ptrs.data());
  if (rc != 0) {
    return Errorf(Code::kIo, "run {}: {}", argv[0], std::strerror(rc));
  }
  return pid;
}

std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return DecodeStatus(status);
    // Also taken when `pid` is not a child or was already reaped, so nullopt alone does not prove
    // that it still runs.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Short programs end within milliseconds: poll fast at first.
    std::this_thread::sleep_for(step);
    // The sleeps run 1, 2, 4, 8, 16, then 20 ms, so the deadline can be overrun by about one
    // sleep.
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

bool ProcessRunning(pid_t pid) {
  if (pid <= 0) return false;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold ")" or spaces, so the last ")" is
  // the one to trust: in "42 (a) b) S 1" the state is "S". A vanished process reads as empty text
  // and ends up false.
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  const char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

bool AwaitGone(pid_t pid, std::chrono::milliseconds timeout) {
  // waitpid() takes zero and negative values as groups or any child, and would reap an unrelated
  // one.
  if (pid <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    // Not our child: gone once /proc says so.
    if (r < 0 && errno == ECHILD && !ProcessRunning(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

core::Status RunToEnd(const std::vector<std::string>& argv,
                      const std::string& log_path, SpawnOptions opts) {
  opts.stdout_path = log_path;
  opts.stderr_path = log_path;
  opts.append = true;
  // Set up before the spawn and held until return, so processes orphaned while the program runs
  // are adopted. Those already adopted remain children afterwards.
  std::optional<OrphanReaper> reaper;
  if (opts.adopt_orphans) reaper.emplace();
  auto pid = Spawn(argv, opts);
  if (!pid) return tl::unexpected(pid.error());
  int status = 0;
  // Blocks with no time limit.
  while (waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Errorf(Code::kIo, "waitpid: {}", std::strerror(errno));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return core::Ok();
  return Errorf(Code::kUnavailable, "{} failed (status {}):\n{}",
                Describe(argv), DecodeStatus(status), LogTail(log_path));
}

core::Result<Captured> RunCaptured(const std::vector<std::string>& argv,
                                   const std::string& scratch,
                                   SpawnOptions opts,
                                   std::chrono::milliseconds timeout) {
  opts.stdout_path = scratch + ".out";
  opts.stderr_path = scratch + ".err";
  core::Result<pid_t> pid = Spawn(argv, opts);
  if (!pid) return std::move(pid).error();
  Captured c;
  c.status = WaitChild(*pid, timeout);
  // Kills, then reaps, so no zombie remains; output written before the kill is still returned.
  if (!c.status) {
    ::kill(*pid, SIGKILL);
    (void)WaitChild(*pid, std::chrono::seconds(10));
  }
  c.out = ReadFile(opts.stdout_path);
  c.err = ReadFile(opts.stderr_path);
  return c;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string LogTail(const std::string& path, int lines) {
  std::string text = ReadFile(path);
  size_t pos = text.size();
  // Skips the final line end, so it does not count as a line. For "a\nb\nc\n" and two lines, `pos`
  // goes 5, 3, 1 and the tail is "b\nc\n".
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  for (int i = 0; i < lines && pos != std::string::npos && pos > 0; ++i) {
    pos = text.rfind('\n', pos - 1);
  }
  // The text has fewer line breaks than asked for: keep all of it.
  if (pos == std::string::npos) pos = 0;
  std::string tail = text.substr(pos);
  while (!tail.empty() && tail.front() == '\n') tail.erase(0, 1);
  return tail.empty() ? "(empty log " + path + ")" : tail;
}

}  // namespace testsupport
