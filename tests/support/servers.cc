#include "tests/support/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using core::Code;
using core::Errorf;
using Clock = std::chrono::steady_clock;

constexpr char kPgBin[] = "/usr/lib/postgresql/15/bin/";
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(20);
constexpr auto kPoll = std::chrono::milliseconds(10);

bool IsRoot() { return geteuid() == 0; }

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
}

// A fresh directory that the caller owns and removes.
core::Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string pattern = TempRoot() + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return Errorf(Code::kIo, "create temporary directory {}: {}", pattern,
                  std::strerror(errno));
  }
  return pattern;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The last `lines` lines of a log file, for error messages.
std::string LogTail(const std::string& path, int lines = 15) {
  std::string text = ReadFile(path);
  size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  for (int i = 0; i < lines && pos != std::string::npos && pos > 0; ++i) {
    pos = text.rfind('\n', pos - 1);
  }
  if (pos == std::string::npos) pos = 0;
  std::string tail = text.substr(pos);
  while (!tail.empty() && (tail.front() == '\n')) tail.erase(0, 1);
  return tail.empty() ? "(empty log " + path + ")" : tail;
}

// A port that nothing listens on right now (the kernel's choice).
core::Result<int> FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf(Code::kIo, "socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  int saved = errno;
  close(fd);
  if (port < 0) return Errorf(Code::kIo, "bind: {}", std::strerror(saved));
  return port;
}

// Starts `argv` as a child process with standard input from /dev/null and
// standard output and error appended to `log_path`. The child inherits no
// other descriptor, so a test's sockets never stay open in a server.
core::Result<pid_t> Spawn(const std::vector<std::string>& argv,
                          const std::string& log_path) {
  // Everything the child touches is prepared before fork(): in a process
  // with threads only async-signal-safe calls are allowed after it.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int log =
      open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    return Errorf(Code::kIo, "open {}: {}", log_path, std::strerror(errno));
  }
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) {
    close(log);
    return Errorf(Code::kIo, "open /dev/null: {}", std::strerror(errno));
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    if (close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < 65536; ++fd) close(fd);
    }
    execvp(args[0], args.data());
    static const char kMsg[] = "exec failed\n";
    ssize_t ignored = write(2, kMsg, sizeof(kMsg) - 1);
    (void)ignored;
    _exit(127);
  }
  int saved = errno;
  close(log);
  close(null);
  if (pid < 0) return Errorf(Code::kIo, "fork: {}", std::strerror(saved));
  return pid;
}

std::string Describe(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Runs `argv` to completion; fails unless it exits with status 0.
core::Status Run(const std::vector<std::string>& argv,
                 const std::string& log_path) {
  auto pid = Spawn(argv, log_path);
  if (!pid) return tl::unexpected(pid.error());
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Errorf(Code::kIo, "waitpid: {}", std::strerror(errno));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return core::Ok();
  return Errorf(Code::kUnavailable, "{} failed (status {}):\n{}",
                Describe(argv), status, LogTail(log_path));
}

// True while `pid` is a live process; a zombie that nobody reaped yet
// counts as gone.
bool ProcessAlive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

// Waits for our child `pid` to end, with SIGKILL after kStopTimeout.
core::Status TerminateChild(pid_t pid, int signal) {
  if (kill(pid, signal) != 0 && errno != ESRCH) {
    return Errorf(Code::kIo, "kill {}: {}", pid, std::strerror(errno));
  }
  const auto deadline = Clock::now() + kStopTimeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return core::Ok();
    if (r < 0 && errno != EINTR) {
      return Errorf(Code::kIo, "waitpid: {}", std::strerror(errno));
    }
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return Errorf(Code::kTimeout, "process {} ignored signal {}, killed", pid,
                    signal);
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// True when a TCP connection to 127.0.0.1:port succeeds.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// Makes `path` belong to the user postgres (as root the cluster runs as that
// user).
core::Status GiveToPostgres(const std::string& path) {
  passwd* pw = getpwnam("postgres");
  if (pw == nullptr) {
    return Errorf(Code::kNotFound,
                  "running as root needs the user postgres to run PostgreSQL");
  }
  if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    return Errorf(Code::kIo, "chown {}: {}", path, std::strerror(errno));
  }
  return core::Ok();
}

// The programs of the cluster run as its owner.
std::vector<std::string> AsClusterOwner(std::vector<std::string> argv) {
  if (IsRoot()) {
    argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  }
  return argv;
}

struct PGconnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PGresultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Directories handed out by TempDir(), removed when the process ends.
class TempDirs {
 public:
  static TempDirs& Get() {
    static TempDirs dirs;
    return dirs;
  }
  void Add(std::string dir) {
    std::lock_guard<std::mutex> lock(mu_);
    dirs_.push_back(std::move(dir));
  }
  ~TempDirs() {
    for (const std::string& d : dirs_) {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::string> dirs_;
};

// The shared fixtures have no caller to return an error to: a test binary
// without its servers cannot do anything useful.
[[noreturn]] void Die(const char* what, const core::Error& e) {
  std::fprintf(stderr, "tests cannot go on: %s: %s\n", what,
               e.Message().c_str());
  std::fflush(stderr);
  std::exit(1);
}

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

// ------------------------------------------------------------ NatsServer ---

core::Result<std::unique_ptr<NatsServer>> NatsServer::Start(
    NatsServerOptions opts) {
  auto dir = MakeTempDir("tg-nats-");
  if (!dir) return tl::unexpected(dir.error());
  std::unique_ptr<NatsServer> server(new NatsServer(std::move(opts), *dir));
  if (auto st = server->Launch(server->opts_.port); !st) {
    return tl::unexpected(st.error().Wrap("start nats-server"));
  }
  return server;
}

NatsServer::~NatsServer() {
  (void)Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string NatsServer::Url() const {
  return "nats://127.0.0.1:" + std::to_string(port_);
}

std::string NatsServer::StoreDir() const { return dir_ + "/store"; }

core::Status NatsServer::Launch(int port) {
  const std::string log = dir_ + "/nats.log";
  std::vector<std::string> argv = {"nats-server",
                                   "-a",
                                   "127.0.0.1",
                                   "-p",
                                   port > 0 ? std::to_string(port) : "-1",
                                   "--ports_file_dir",
                                   dir_,
                                   "-l",
                                   log};
  if (opts_.jetstream) {
    argv.insert(argv.end(), {"-js", "-sd", StoreDir()});
  }
  if (!opts_.user.empty() || !opts_.password.empty()) {
    argv.insert(argv.end(), {"--user", opts_.user, "--pass", opts_.password});
  }
  auto pid = Spawn(argv, dir_ + "/stdout.log");
  if (!pid) return tl::unexpected(pid.error());
  pid_ = *pid;

  // The server writes its ports file once it accepts clients; the file
  // tells the port it picked.
  const std::string ports_file =
      dir_ + "/nats-server_" + std::to_string(pid_) + ".ports";
  const auto deadline = Clock::now() + kStartTimeout;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return Errorf(Code::kUnavailable, "nats-server exited (status {}):\n{}",
                    status, LogTail(log));
    }
    std::string ports = ReadFile(ports_file);
    size_t at = ports.find("nats://");
    if (at != std::string::npos) {
      size_t colon = ports.find(':', at + 7);
      size_t end = ports.find('"', at);
      if (colon != std::string::npos && end != std::string::npos) {
        int found = std::atoi(ports.substr(colon + 1, end - colon - 1).c_str());
        if (found > 0 && Accepts(found)) {
          port_ = found;
          return core::Ok();
        }
      }
    }
    if (Clock::now() > deadline) {
      (void)TerminateChild(pid_, SIGKILL);
      pid_ = 0;
      return Errorf(Code::kTimeout, "nats-server not ready in time:\n{}",
                    LogTail(log));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

core::Status NatsServer::Stop() {
  if (pid_ <= 0) return core::Ok();
  pid_t pid = std::exchange(pid_, 0);
  auto st = TerminateChild(pid, SIGTERM);
  std::error_code ec;
  fs::remove(dir_ + "/nats-server_" + std::to_string(pid) + ".ports", ec);
  return st;
}

core::Status NatsServer::StartAgain() {
  if (running()) return core::Ok();
  if (port_ <= 0) {
    return core::Error(Code::kInvalidArgument, "nats-server was never started");
  }
  if (auto st = Launch(port_); !st) {
    return tl::unexpected(st.error().Wrap("start nats-server again"));
  }
  return core::Ok();
}

core::Status NatsServer::Restart() {
  if (auto st = Stop(); !st) return st;
  return StartAgain();
}

// -------------------------------------------------------- PostgresCluster ---

core::Result<std::unique_ptr<PostgresCluster>> PostgresCluster::Start() {
  auto dir = MakeTempDir("tg-pg-");
  if (!dir) return tl::unexpected(dir.error());
  std::unique_ptr<PostgresCluster> cluster(new PostgresCluster(*dir));
  if (auto st = cluster->Init(); !st) {
    return tl::unexpected(st.error().Wrap("initialise PostgreSQL cluster"));
  }
  // A free port can be taken between the check and the bind: try a few.
  core::Status started;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = FreePort();
    if (!port) return tl::unexpected(port.error());
    cluster->port_ = *port;
    started = cluster->Launch();
    if (started) break;
  }
  if (!started) {
    return tl::unexpected(started.error().Wrap("start PostgreSQL"));
  }

  std::string admin_url = "postgres://telegram:telegram@127.0.0.1:" +
                          std::to_string(cluster->port_) + "/postgres";
  if (auto r = ExecSql(admin_url, "CREATE DATABASE telegrams"); !r) {
    return tl::unexpected(r.error().Wrap("create database"));
  }
  const std::string schema_path = SourceDir() + "/db/schema.sql";
  std::string schema = ReadFile(schema_path);
  if (schema.empty()) {
    return Errorf(Code::kNotFound, "schema {} is missing or empty",
                  schema_path);
  }
  if (auto r = cluster->Exec(schema); !r) {
    return tl::unexpected(r.error().Wrap("apply " + schema_path));
  }
  return cluster;
}

core::Status PostgresCluster::Init() {
  const std::string pg = dir_ + "/pg";
  if (mkdir(pg.c_str(), 0700) != 0 ||
      mkdir((pg + "/sock").c_str(), 0700) != 0) {
    return Errorf(Code::kIo, "mkdir {}: {}", pg, std::strerror(errno));
  }
  const std::string pwfile = pg + "/pwfile";
  {
    std::ofstream out(pwfile);
    out << password() << "\n";
    if (!out) return Errorf(Code::kIo, "write {}", pwfile);
  }
  if (IsRoot()) {
    // The user postgres must get through the directory to its own part.
    chmod(dir_.c_str(), 0711);
    for (const std::string& p : {pg, pg + "/sock", pwfile}) {
      if (auto st = GiveToPostgres(p); !st) return st;
    }
  }
  auto st = Run(
      AsClusterOwner({std::string(kPgBin) + "initdb", "-D", pg + "/data", "-U",
                      user(), "--pwfile=" + pwfile, "--auth-local=trust",
                      "--auth-host=scram-sha-256", "-E", "UTF8",
                      "--locale=C.UTF-8", "--no-sync", "--no-instructions"}),
      dir_ + "/initdb.log");
  std::error_code ec;
  fs::remove(pwfile, ec);
  if (!st) return st;

  // Loopback only, a socket directory of its own and small buffers, so the
  // cluster starts in well under a second. fsync stays on.
  std::ofstream conf(pg + "/data/postgresql.conf", std::ios::app);
  conf << "\nlisten_addresses = '127.0.0.1'\n"
       << "unix_socket_directories = '" << pg << "/sock'\n"
       << "shared_buffers = 16MB\n"
       << "max_connections = 100\n";
  if (!conf) return Errorf(Code::kIo, "write postgresql.conf");
  return core::Ok();
}

core::Status PostgresCluster::Launch() {
  const std::string pg = dir_ + "/pg";
  auto st =
      Run(AsClusterOwner({std::string(kPgBin) + "pg_ctl", "-D", pg + "/data",
                          "-l", pg + "/postgres.log", "-w", "-t", "60", "-o",
                          "-p " + std::to_string(port_), "start"}),
          dir_ + "/pg_ctl.log");
  if (!st) {
    return tl::unexpected(
        st.error().Wrap("server log:\n" + LogTail(pg + "/postgres.log")));
  }
  running_ = true;
  return core::Ok();
}

PostgresCluster::~PostgresCluster() {
  (void)Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string PostgresCluster::Url() const {
  return "postgres://telegram:telegram@127.0.0.1:" + std::to_string(port_) +
         "/telegrams";
}

std::string PostgresCluster::UrlWithoutPassword() const {
  return "postgres://telegram@127.0.0.1:" + std::to_string(port_) +
         "/telegrams";
}

core::Status PostgresCluster::Stop() {
  if (!running_) return core::Ok();
  running_ = false;
  const std::string pidfile = dir_ + "/pg/data/postmaster.pid";
  std::string text = ReadFile(pidfile);
  pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
  if (pid <= 0) return core::Ok();
  // SIGINT is the fast shutdown: sessions are cut, the data is kept.
  if (kill(pid, SIGINT) != 0) {
    if (errno == ESRCH) return core::Ok();
    return Errorf(Code::kIo, "kill {}: {}", pid, std::strerror(errno));
  }
  // The postmaster is not our child (pg_ctl detached it): it is done when
  // it removed its pid file or is gone.
  const auto deadline = Clock::now() + kStopTimeout;
  while (fs::exists(pidfile) && ProcessAlive(pid)) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      return Errorf(Code::kTimeout, "postgres {} did not stop, killed", pid);
    }
    std::this_thread::sleep_for(kPoll);
  }
  return core::Ok();
}

core::Status PostgresCluster::StartAgain() {
  if (running_) return core::Ok();
  if (auto st = Launch(); !st) {
    return tl::unexpected(st.error().Wrap("start PostgreSQL again"));
  }
  return core::Ok();
}

core::Status PostgresCluster::Restart() {
  if (auto st = Stop(); !st) return st;
  return StartAgain();
}

core::Result<std::string> PostgresCluster::Exec(const std::string& sql) const {
  return ExecSql(Url(), sql);
}

// ---------------------------------------------------------------- helpers ---

core::Result<std::string> ExecSql(const std::string& url,
                                  const std::string& sql) {
  std::unique_ptr<PGconn, PGconnDeleter> conn(PQconnectdb(url.c_str()));
  if (conn == nullptr) return core::Error(Code::kDatabase, "out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return Errorf(Code::kUnavailable, "connect: {}",
                  TrimEnd(PQerrorMessage(conn.get())));
  }
  // Notices such as "already exists, skipping" are expected noise here.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  std::unique_ptr<PGresult, PGresultDeleter> res(
      PQexec(conn.get(), sql.c_str()));
  switch (PQresultStatus(res.get())) {
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      return std::string();
    case PGRES_TUPLES_OK:
      break;
    default:
      return Errorf(Code::kDatabase, "{}", TrimEnd(PQerrorMessage(conn.get())));
  }
  std::string out;
  const int rows = PQntuples(res.get());
  const int cols = PQnfields(res.get());
  for (int r = 0; r < rows; ++r) {
    if (r > 0) out += '\n';
    for (int c = 0; c < cols; ++c) {
      if (c > 0) out += '\t';
      if (PQgetisnull(res.get(), r, c)) {
        out += "\\N";
      } else {
        out.append(PQgetvalue(res.get(), r, c),
                   static_cast<size_t>(PQgetlength(res.get(), r, c)));
      }
    }
  }
  return out;
}

const std::string& SharedNatsUrl() {
  static const std::string url = [] {
    std::string env = EnvOr("TELEGRAM_TEST_NATS_URL");
    if (!env.empty()) return env;
    static std::unique_ptr<NatsServer> server;
    auto started = NatsServer::Start();
    if (!started) Die("start a private nats-server", started.error());
    server = std::move(*started);
    return server->Url();
  }();
  return url;
}

const std::string& SharedPostgresUrl() {
  static const std::string url = [] {
    std::string env = EnvOr("TELEGRAM_TEST_PG_URL");
    if (!env.empty()) return env;
    static std::unique_ptr<PostgresCluster> cluster;
    auto started = PostgresCluster::Start();
    if (!started) Die("start a private PostgreSQL cluster", started.error());
    cluster = std::move(*started);
    return cluster->Url();
  }();
  return url;
}

std::string TempDir() {
  auto dir = MakeTempDir("tg-test-");
  if (!dir) Die("create a temporary directory", dir.error());
  TempDirs::Get().Add(*dir);
  return *dir;
}

std::string SourceDir() {
  std::string env = EnvOr("TELEGRAM_SOURCE_DIR");
  if (!env.empty()) return env;
  std::error_code ec;
  return fs::current_path(ec).string();
}

std::string UniqueName(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  // The random part keeps names apart across runs against a server that
  // outlives the process (a kept development server, a reused PID).
  static const unsigned run = std::random_device{}() & 0xffffff;
  char suffix[64];
  std::snprintf(suffix, sizeof(suffix), "_%d_%06x_%u",
                static_cast<int>(getpid()), run, counter.fetch_add(1) + 1);
  std::string name(prefix);
  name += suffix;
  return name;
}

}  // namespace testsupport
