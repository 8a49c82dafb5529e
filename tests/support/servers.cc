#include "tests/support/servers.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "tests/support/spawn.h"

namespace testsupport {
namespace {

// Generous: a loaded machine with many servers starting at once.
constexpr std::chrono::seconds kWatcherTimeout(60);

namespace fs = std::filesystem;
using core::Code;
using core::Errorf;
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

// The port of "scheme://[user[:password]@]host:PORT[/path]".
int PortOf(const std::string& url) {
  size_t host = url.find("://");
  host = host == std::string::npos ? 0 : host + 3;
  const size_t at = url.find('@', host);
  if (at != std::string::npos) host = at + 1;
  const size_t colon = url.find(':', host);
  if (colon == std::string::npos) return 0;
  return std::atoi(url.c_str() + colon + 1);
}

// The first number of a pid file; 0 when there is none.
pid_t PidIn(const std::string& path) {
  return static_cast<pid_t>(std::atol(ReadFile(path).c_str()));
}

}  // namespace

// ------------------------------------------------------------ ServerDir ---

// Every server runs from scripts/servers with its state in a directory of
// its own. The servers are tied to this process through a pipe whose write
// end only this process holds (close-on-exec, so no child inherits it):
// when the process ends in any way, the script's watcher reads end of file
// and stops them.
core::Result<ServerDir> ServerDir::Create(const std::string& prefix) {
  auto dir = MakeTempDir(prefix);
  if (!dir) return tl::unexpected(dir.error());
  ServerDir out;
  out.path_ = *dir;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::error_code ec;
    fs::remove_all(out.path_, ec);
    return Errorf(Code::kIo, "pipe: {}", std::strerror(errno));
  }
  out.watch_fd_ = fds[0];
  out.owner_fd_ = fds[1];
  return out;
}

ServerDir::ServerDir(ServerDir&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      owner_fd_(std::exchange(other.owner_fd_, -1)),
      watch_fd_(std::exchange(other.watch_fd_, -1)),
      servers_(std::exchange(other.servers_, {})) {}

ServerDir::~ServerDir() {
  if (path_.empty()) return;
  if (watch_fd_ >= 0) close(watch_fd_);
  const pid_t watcher = PidIn(path_ + "/watcher.pid");
  // The watcher stops every server of the directory and removes it.
  if (owner_fd_ >= 0) close(owner_fd_);
  if (watcher <= 0 || !AwaitGone(watcher, kWatcherTimeout)) {
    (void)Run("stop", {});
  }
  for (pid_t pid : servers_) AwaitGone(pid, kWatcherTimeout);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void ServerDir::Adopt(pid_t pid) {
  if (pid > 0) servers_.push_back(pid);
}

void ServerDir::Reap(pid_t pid) {
  if (pid <= 0) return;
  AwaitGone(pid, kWatcherTimeout);
  std::erase(servers_, pid);
}

core::Status ServerDir::Run(const std::string& command,
                            std::vector<std::string> args) {
  std::vector<std::string> argv = {SourceDir() + "/scripts/servers", command,
                                   path_};
  SpawnOptions opts;
  // The script leaves its servers behind as orphans; as their reaper this
  // process sees them gone the moment they end.
  opts.adopt_orphans = true;
  if (command == "start" && watch_fd_ >= 0) {
    // The first start leaves the watcher behind; it holds the read end
    // from then on.
    args.insert(args.end(), {"--owner-fd", "3"});
    opts.pass_fd = watch_fd_;
  }
  argv.insert(argv.end(), args.begin(), args.end());
  auto st = RunToEnd(argv, path_ + "/servers.log", opts);
  if (opts.pass_fd >= 0) {
    close(watch_fd_);
    watch_fd_ = -1;
  }
  return st;
}

core::Result<std::string> ServerDir::Env(const std::string& key) const {
  std::istringstream in(ReadFile(path_ + "/env"));
  const std::string prefix = key + "=";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return Errorf(Code::kNotFound, "{}/env has no {}", path_, key);
}

// ------------------------------------------------------------ NatsServer ---

core::Result<std::unique_ptr<NatsServer>> NatsServer::Start(
    NatsServerOptions opts) {
  auto dir = ServerDir::Create("tg-nats-");
  if (!dir) return tl::unexpected(dir.error());
  std::unique_ptr<NatsServer> server(
      new NatsServer(std::move(opts), std::move(*dir)));
  if (auto st = server->Launch(server->opts_.port); !st) {
    return tl::unexpected(st.error().Wrap("start nats-server"));
  }
  return server;
}

// The directory's watcher stops the server.
NatsServer::~NatsServer() = default;

std::string NatsServer::Url() const {
  return "nats://127.0.0.1:" + std::to_string(port_);
}

std::string NatsServer::StoreDir() const { return dir_.path() + "/nats/store"; }

core::Status NatsServer::Launch(int port) {
  std::vector<std::string> args = {"--no-pg"};
  if (port > 0) args.insert(args.end(), {"--nats-port", std::to_string(port)});
  if (!opts_.jetstream) args.push_back("--no-jetstream");
  if (!opts_.user.empty() || !opts_.password.empty()) {
    args.insert(args.end(),
                {"--nats-user", opts_.user, "--nats-password", opts_.password});
  }
  if (!opts_.config_file.empty()) {
    args.insert(args.end(), {"--nats-config", opts_.config_file});
  }
  if (auto st = dir_.Run("start", std::move(args)); !st) return st;
  auto url = dir_.Env("TELEGRAM_TEST_NATS_URL");
  if (!url) return tl::unexpected(url.error());
  port_ = PortOf(*url);
  pid_ = PidIn(dir_.path() + "/nats/nats.pid");
  dir_.Adopt(pid_);
  if (port_ <= 0 || pid_ <= 0) {
    return Errorf(Code::kUnknown, "no port or pid in {}", dir_.path());
  }
  return core::Ok();
}

core::Status NatsServer::Stop() {
  if (pid_ <= 0) return core::Ok();
  const pid_t pid = std::exchange(pid_, 0);
  auto st = dir_.Run("stop", {"--no-pg"});
  dir_.Reap(pid);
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
  auto dir = ServerDir::Create("tg-pg-");
  if (!dir) return tl::unexpected(dir.error());
  std::unique_ptr<PostgresCluster> cluster(
      new PostgresCluster(std::move(*dir)));
  if (auto st = cluster->Launch(0); !st) {
    return tl::unexpected(st.error().Wrap("start PostgreSQL"));
  }
  return cluster;
}

core::Status PostgresCluster::Launch(int port) {
  std::vector<std::string> args = {"--no-nats"};
  if (port > 0) args.insert(args.end(), {"--pg-port", std::to_string(port)});
  if (auto st = dir_.Run("start", std::move(args)); !st) return st;
  auto url = dir_.Env("TELEGRAM_TEST_PG_URL");
  if (!url) return tl::unexpected(url.error());
  port_ = PortOf(*url);
  if (port_ <= 0) return Errorf(Code::kUnknown, "no port in {}", *url);
  running_ = true;
  dir_.Adopt(pid());
  return core::Ok();
}

// The directory's watcher stops the cluster.
PostgresCluster::~PostgresCluster() = default;

std::string PostgresCluster::Url() const {
  return "postgres://telegram:telegram@127.0.0.1:" + std::to_string(port_) +
         "/telegrams";
}

std::string PostgresCluster::UrlWithoutPassword() const {
  return "postgres://telegram@127.0.0.1:" + std::to_string(port_) +
         "/telegrams";
}

pid_t PostgresCluster::pid() const {
  return running_ ? PidIn(dir_.path() + "/pg/data/postmaster.pid") : 0;
}

core::Status PostgresCluster::Stop() {
  if (!running_) return core::Ok();
  const pid_t postmaster = pid();
  running_ = false;
  auto st = dir_.Run("stop", {"--no-nats"});
  dir_.Reap(postmaster);
  return st;
}

core::Status PostgresCluster::StartAgain() {
  if (running_) return core::Ok();
  if (auto st = Launch(port_); !st) {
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

namespace {

// `env`'s value made absolute, else `built_in`: the directory CMake gave
// when this was compiled.
std::string AbsoluteDir(const char* env, const char* built_in) {
  std::string dir = EnvOr(env);
  if (dir.empty()) dir = built_in;
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  return ec ? dir : abs.lexically_normal().string();
}

}  // namespace

core::Result<std::string> NewDatabase(
    std::string_view prefix,
    std::initializer_list<std::string_view> sql_files) {
  const std::string& shared = SharedPostgresUrl();
  const std::string name = UniqueName(prefix).substr(0, 60);
  if (auto created = ExecSql(shared, "CREATE DATABASE " + name); !created) {
    return tl::unexpected(created.error());
  }
  const std::string base = shared.substr(0, shared.find('?'));
  std::string url = base.substr(0, base.rfind('/') + 1) + name;
  for (std::string_view file : sql_files) {
    const std::filesystem::path path =
        std::filesystem::path(SourceDir()) / file;
    std::ifstream in(path, std::ios::binary);
    const std::string sql((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
    if (auto applied = ExecSql(url, sql); !applied) {
      return core::Error(applied.error().code(),
                         path.string() + ": " + applied.error().Message());
    }
  }
  return url;
}

std::string SourceDir() {
  static const std::string dir =
      AbsoluteDir("TELEGRAM_SOURCE_DIR", TELEGRAM_DEFAULT_SOURCE_DIR);
  return dir;
}

std::string BuildDir() {
  static const std::string dir =
      AbsoluteDir("TELEGRAM_BUILD_DIR", TELEGRAM_DEFAULT_BUILD_DIR);
  return dir;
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
