#ifndef TESTS_E2E_E2E_SUPPORT_H_
#define TESTS_E2E_E2E_SUPPORT_H_

// What the end-to-end tests do around the service binary: a peer on the
// NATS side that publishes raw telegrams and reads what the service
// published, rows read back from the database, and the servers and working
// directory of a test suite.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/servers.h"
#include "tests/support/spawn.h"

namespace e2e {

using testsupport::ReadFile;

// Polls `pred` every 100 ms until it holds or `timeout` passed; true when
// it held.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// The few JetStream calls the tests make as a peer of the service. A
// failing call fails the test.
class NatsPeer {
 public:
  // `urls`: one URL, or with `ride_out_failover` a comma-separated list of
  // a cluster's nodes: the client then reconnects to another node without
  // end, every 100 ms, and waits up to 30 s for a JetStream request, since
  // what a raft group must agree on (a replicated stream or consumer) can
  // take longer than the client's 5 s on a loaded machine.
  explicit NatsPeer(const std::string& urls, bool ride_out_failover = false);
  ~NatsPeer();
  NatsPeer(const NatsPeer&) = delete;
  NatsPeer& operator=(const NatsPeer&) = delete;

  void CreateStream(const std::string& name, const std::string& subject,
                    int replicas = 1);
  // Deletes `name` with every message in it; true when it was deleted.
  bool DeleteStream(const std::string& name);
  // Publishes a raw telegram with `msg_id` as its Nats-Msg-Id.
  void Publish(const std::string& subject, const std::string& data,
               const std::string& msg_id);
  // Messages in `stream`; 0 when it does not exist.
  uint64_t StreamMessages(const std::string& stream);
  // Every message of `stream`, oldest first.
  std::vector<std::string> ReadAll(const std::string& stream);
  // Message `seq` of `stream` with its headers, or null; the caller
  // destroys it.
  natsMsg* Get(const std::string& stream, uint64_t seq);
  // Acknowledgements pending plus messages not yet delivered; -1 when the
  // consumer does not exist.
  int64_t Outstanding(const std::string& stream, const std::string& consumer);
  // Waits until `consumer` of `stream` has nothing outstanding.
  bool WaitDrained(const std::string& stream, const std::string& consumer,
                   std::chrono::milliseconds timeout);

 protected:
  jsCtx* js() const { return js_; }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

// A TCP socket listening on a free 127.0.0.1 port: a port that is taken,
// or a server that accepts connections and never answers.
class LoopbackListener {
 public:
  LoopbackListener();
  // Closes the socket and every connection it accepted.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  // Waits up to `timeout` for a connection and keeps it open, unanswered.
  // True when one came.
  bool Accept(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// The value of header `key` of `m`, or "(missing)".
std::string Header(natsMsg* m, const char* key);

// `ids` quoted and comma-separated, for "uuid IN (...)".
std::string SqlList(const std::vector<std::string>& ids);

// The rows stored under `uuid`; -1 when the query fails.
int64_t RowCount(const testsupport::PostgresCluster& pg,
                 const std::string& uuid);

// A suite whose tests share one nats-server and one PostgreSQL cluster of
// their own (a test may stop them), each test with a name and a working
// directory for the service of its own.
class ServersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // A fresh name_ from `prefix` and a fresh cwd_ holding the service's
  // configs/logger.test.json.
  void PrepareWorkDir(std::string_view prefix);

  static testsupport::NatsServer* nats_;
  static testsupport::PostgresCluster* pg_;
  std::string name_;
  std::string cwd_;
};

}  // namespace e2e

#endif  // TESTS_E2E_E2E_SUPPORT_H_
