#ifndef TESTS_E2E_SERVICE_FIXTURE_H_
#define TESTS_E2E_SERVICE_FIXTURE_H_

// The fixture of the tests that run the real telegram-processor binary
// against the shared nats-server and PostgreSQL: its configuration, its
// process and the helpers that inject faults into its road.

#include <libpq-fe.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/uuid.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/service_process.h"
#include "tests/support/servers.h"

namespace e2e {

using namespace std::chrono_literals;

class ServiceTest : public ServersTest {
 protected:
  void SetUp() override { PrepareWorkDir("e2e"); }

  std::string RawSubject() const { return name_ + ".raw"; }
  std::string ParsedSubject() const { return name_ + ".parsed"; }
  std::string Stream() const { return name_ + "_RAW"; }
  std::string ParsedStream() const { return name_ + "_PARSED"; }
  std::string Consumer() const { return name_ + "_worker"; }
  std::string DeadSubject() const { return name_ + ".dead"; }
  std::string DeadStream() const { return name_ + "_DEAD"; }

  // Writes configs/config.e2e.toml into the service's working directory.
  void WriteConfig(const std::string& nats_url, const std::string& pg_url) {
    std::ofstream f(cwd_ + "/configs/config.e2e.toml");
    f << "[nats]\nurl = \"" << nats_url << "\"\nstream = \"" << Stream()
      << "\"\nconsumer = \"" << Consumer() << "\"\n\n[postgres]\n";
    if (!pg_url.empty()) f << "url = \"" << pg_url << pg_params_ << "\"\n";
    f << "\n[app]\nbatch_size = " << batch_size_
      << "\nbatch_timeout = \"300ms\"\n"
      << (mode_.empty() ? std::string() : "mode = \"" + mode_ + "\"\n")
      << "\n[log]\nlevel = \"info\"\nformat = \"json\"\n\n"
      << "[publisher]\ntopic = \"" << ParsedSubject() << "\"\n"
      << (dead_letter_ ? "dead_letter_topic = \"" + DeadSubject() + "\"\n"
                       : std::string())
      << "\n"
      << "[subscription]\ntopic = \"" << RawSubject() << "\"\n\n"
      << "[timeouts]\nserver = \"1s\"\nreconnect_wait = \"200ms\"\n"
      << "ack_wait = \"30s\"\n"
      << extra_config_;
  }

  std::unique_ptr<ChildProcess> Run(std::vector<std::string> args) {
    return std::make_unique<ChildProcess>(
        BuildDir() + "/telegram-processor", args, cwd_,
        std::vector<std::string>{"APP_ENV=e2e", "TELE_MODE=test"},
        std::vector<std::string>{"NATS_SERVER", "NATS_SUBJECT"});
  }

  // Starts `listen` against the shared servers and waits until it consumes.
  std::unique_ptr<ChildProcess> StartService() {
    WriteConfig(nats_->Url(), pg_->Url());
    auto p = Run({"listen"});
    EXPECT_TRUE(p->WaitForStderr("Started consuming messages", 20s))
        << p->Stdout() << p->Stderr();
    return p;
  }

  // Rows stored under `uuid`.
  int64_t RowCount(const std::string& uuid) {
    return e2e::RowCount(*pg_, uuid);
  }

  // Makes the database refuse the row of `uuid` with "refused for the
  // test"; returns what AllowInserts() takes to lift that.
  std::string RefuseInsertOf(const std::string& uuid) {
    const std::string fn = name_ + "_refuse";
    EXPECT_TRUE(pg_->Exec("CREATE FUNCTION " + fn +
                          "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                          "IF NEW.uuid = '" +
                          uuid +
                          "' THEN RAISE EXCEPTION 'refused for the test'; "
                          "END IF; RETURN NEW; END $$; "
                          "CREATE TRIGGER " +
                          fn +
                          " BEFORE INSERT ON aviation.telegrams FOR EACH ROW "
                          "EXECUTE FUNCTION " +
                          fn + "()")
                    .has_value());
    return fn;
  }
  void AllowInserts(const std::string& fn) {
    (void)pg_->Exec("DROP TRIGGER " + fn +
                    " ON aviation.telegrams; DROP FUNCTION " + fn + "()");
  }

  // A transaction of the test that inserts the row of `uuid` and stays
  // open, so that the service's insert of that row waits until it ends.
  std::unique_ptr<PGconn, decltype(&PQfinish)> HoldRow(
      const std::string& uuid, const std::string& content) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
        PQconnectdb(pg_->Url().c_str()), &PQfinish);
    PQclear(PQexec(conn.get(),
                   ("BEGIN; INSERT INTO aviation.telegrams (uuid, content, "
                    "received_at, parsed_at, dispatched_at) VALUES ('" +
                    uuid + "', '" + content + "', now(), now(), now())")
                       .c_str()));
    return conn;
  }

  // `n` new identifiers.
  static std::vector<std::string> NewIds(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(core::NewUuidV4());
    return ids;
  }
  // Publishes "ZCZC <tag> <i>" under ids[i] for every i, in order.
  void PublishNumbered(NatsPeer& peer, const std::string& tag,
                       const std::vector<std::string>& ids) {
    for (size_t i = 0; i < ids.size(); ++i) {
      peer.Publish(RawSubject(), "ZCZC " + tag + " " + std::to_string(i),
                   ids[i]);
    }
  }

  // SIGTERM, then the service must end with status 0.
  static void ExpectCleanStop(ChildProcess& service) {
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(10s), 0);
  }

  // The streams of the published records and of the dead letters, with the
  // service configured to dead-letter.
  void WithDeadLetter(NatsPeer& peer) {
    peer.CreateStream(ParsedStream(), ParsedSubject());
    peer.CreateStream(DeadStream(), DeadSubject());
    dead_letter_ = true;
  }

  bool dead_letter_ = false;
  int batch_size_ = 10;
  std::string mode_;  // app.mode; empty: the default
  // Appended to postgres.url ("?application_name=..."), and to the file.
  std::string pg_params_;
  std::string extra_config_;
};

}  // namespace e2e

#endif  // TESTS_E2E_SERVICE_FIXTURE_H_
