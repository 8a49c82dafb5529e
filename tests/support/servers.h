#ifndef TESTS_SUPPORT_SERVERS_H_
#define TESTS_SUPPORT_SERVERS_H_

// Real servers for integration tests: a private nats-server and a private
// PostgreSQL cluster, each listening on 127.0.0.1 only with its state in a
// temporary directory, plus the servers shared by a whole test run. They
// are started and stopped by scripts/servers, the one launcher of the
// repository, and they end with the test process however it ends: a test
// killed outright leaves no server running.
//
// None of these classes is thread-safe: drive one instance from one thread.

#include <sys/types.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace testsupport {

struct NatsServerOptions {
  // When both are set, clients must authenticate with them.
  std::string user;
  std::string password;
  bool jetstream = true;
  // 0 picks a free port.
  int port = 0;
  // A nats-server configuration file (TLS, logins, operator mode; see
  // tests/support/nats_auth.h), read again by StartAgain(). The address,
  // port and JetStream store are the fixture's whatever it says.
  std::string config_file;
};

// The directory scripts/servers keeps the servers of one instance below in.
// Its servers are stopped and the directory removed on destruction, and as
// well when this process ends without destructors: the first start leaves a
// watcher behind that waits on a pipe only this process can write to.
class ServerDir {
 public:
  static core::Result<ServerDir> Create(const std::string& prefix);
  ServerDir(ServerDir&& other) noexcept;
  ServerDir& operator=(ServerDir&&) = delete;
  ~ServerDir();

  const std::string& path() const { return path_; }
  // Runs "scripts/servers COMMAND DIR ARGS..."; fails with the end of its
  // output when it does not exit with status 0.
  core::Status Run(const std::string& command, std::vector<std::string> args);
  // The value of KEY in DIR/env.
  core::Result<std::string> Env(const std::string& key) const;
  // Notes a server process started from DIR, reaped once it ends.
  void Adopt(pid_t pid);
  // Waits until the server `pid` stopped by Run("stop") is gone and reaps it.
  void Reap(pid_t pid);

 private:
  ServerDir() = default;
  std::string path_;
  int owner_fd_ = -1;
  int watch_fd_ = -1;
  std::vector<pid_t> servers_;
};

// A private nats-server.
class NatsServer {
 public:
  // Starts a server and waits until it accepts clients. Fails when the
  // binary is missing, the port is taken or it does not get ready within a
  // few seconds; the error carries the end of the server's log.
  static core::Result<std::unique_ptr<NatsServer>> Start(
      NatsServerOptions opts = {});

  // Stops the server and removes its directory.
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // "nats://127.0.0.1:PORT", without credentials even when the server wants
  // them.
  std::string Url() const;
  int port() const { return port_; }
  // 0 while stopped.
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  const NatsServerOptions& options() const { return opts_; }
  // The JetStream store directory, kept across StartAgain().
  std::string StoreDir() const;

  // Sends SIGTERM and waits for the process to end. A no-op when stopped.
  core::Status Stop();
  // Starts the server again after Stop(), on the same port with the same
  // JetStream store, so clients reconnect and streams are still there.
  core::Status StartAgain();
  // Stop() then StartAgain().
  core::Status Restart();

 private:
  NatsServer(NatsServerOptions opts, ServerDir dir)
      : opts_(std::move(opts)), dir_(std::move(dir)) {}
  core::Status Launch(int port);

  NatsServerOptions opts_;
  ServerDir dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// A private PostgreSQL 15 cluster: superuser "telegram" with password
// "telegram" (password authentication over TCP), database "telegrams" with
// db/schema.sql applied. As root the cluster runs as the user postgres,
// since initdb refuses root.
class PostgresCluster {
 public:
  // Initialises a cluster in a temporary directory and starts it on a free
  // port. Takes well under a second, but for the first cluster of a machine
  // (scripts/servers keeps a fresh one to copy).
  static core::Result<std::unique_ptr<PostgresCluster>> Start();

  // Stops the cluster and removes its directory.
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // "postgres://telegram:telegram@127.0.0.1:PORT/telegrams".
  std::string Url() const;
  // The same without the password.
  std::string UrlWithoutPassword() const;
  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  std::string user() const { return "telegram"; }
  std::string password() const { return "telegram"; }
  std::string dbname() const { return "telegrams"; }
  bool running() const { return running_; }
  // The postmaster's process id; 0 while stopped.
  pid_t pid() const;

  // Fast shutdown (SIGINT to the postmaster), waiting until it is done.
  // Open connections are cut. A no-op when stopped.
  core::Status Stop();
  // Starts the cluster again after Stop(), on the same port and data.
  core::Status StartAgain();
  // Stop() then StartAgain().
  core::Status Restart();

  // Runs `sql` on the database; see ExecSql().
  core::Result<std::string> Exec(const std::string& sql) const;

 private:
  explicit PostgresCluster(ServerDir dir) : dir_(std::move(dir)) {}
  core::Status Launch(int port);

  ServerDir dir_;
  int port_ = 0;
  bool running_ = false;
};

// Runs `sql` (one or more statements) through libpq on the database at
// `url`. Returns the rows of the last statement as text: columns separated
// by a tab, rows by a line feed, no line feed at the end, NULL as "\N".
// Fails with code kDatabase and the server's message.
core::Result<std::string> ExecSql(const std::string& url,
                                  const std::string& sql);

// The servers of the whole test run: the URL in TELEGRAM_TEST_NATS_URL /
// TELEGRAM_TEST_PG_URL (set by scripts/test), or, when unset, a private
// server started on first use and stopped at process exit. The database has
// db/schema.sql applied. Ends the process when a private server cannot
// start. Safe to call from any thread.
const std::string& SharedNatsUrl();
const std::string& SharedPostgresUrl();

// A fresh, empty directory under TMPDIR (or /tmp), removed at process exit.
std::string TempDir();

// The repository root: TELEGRAM_SOURCE_DIR, else the source directory the
// test was built from. Absolute, so tests run from any directory.
std::string SourceDir();

// The build directory, where the programs under test are: TELEGRAM_BUILD_DIR,
// else the one the test was built in. Absolute.
std::string BuildDir();

// `prefix` followed by a suffix unique to this process and call, made of
// letters, digits and "_" only, so that it fits stream, consumer and
// subject names: give each test its own.
std::string UniqueName(std::string_view prefix);

// A new database of the shared PostgreSQL cluster, named `prefix` and a
// unique suffix, with each of `sql_files` (paths under the source tree, such
// as "db/schema.sql") applied in order. Returns its URL.
core::Result<std::string> NewDatabase(
    std::string_view prefix, std::initializer_list<std::string_view> sql_files);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_SERVERS_H_
