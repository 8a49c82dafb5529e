// The service on a three-node NATS cluster: two instances, one in each
// mode, share one durable consumer on replicated streams while a node goes
// down and comes back.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/uuid.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/service_process.h"
#include "tests/support/servers.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// The three local nats-servers of scripts/servers, stopped when this goes.
class Cluster {
 public:
  Cluster()
      : dir_(testsupport::TempDir()),
        script_("'" + testsupport::SourceDir() + "/scripts/servers'") {}
  ~Cluster() {
    [[maybe_unused]] int rc =
        std::system((script_ + " stop '" + dir_ + "' >/dev/null 2>&1").c_str());
  }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Starts the nodes that do not run (all of them the first time) and
  // waits until each follows the cluster's JetStream leader.
  bool Start() {
    const std::string cmd = script_ + " start '" + dir_ +
                            "' --nats-cluster --no-pg >>'" + dir_ +
                            "/start.log' 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream env(dir_ + "/env");
    std::string line;
    const std::string key = "TELEGRAM_TEST_NATS_URL=";
    if (!std::getline(env, line) || !line.starts_with(key)) return false;
    urls_ = line.substr(key.size());
    return true;
  }
  std::string StartLog() const { return ReadFile(dir_ + "/start.log"); }

  // The client URLs, comma-separated.
  const std::string& urls() const { return urls_; }

  // Ends node `name` ("n1", "n2" or "n3") with `sig` by the PID in its pid
  // file and waits until it is gone.
  bool Kill(const std::string& name, int sig) {
    std::ifstream f(dir_ + "/nats-" + name + "/nats.pid");
    pid_t pid = 0;
    if (!(f >> pid) || pid <= 0 || kill(pid, sig) != 0) return false;
    for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    return kill(pid, 0) != 0;
  }

 private:
  std::string dir_;
  std::string script_;
  std::string urls_;
};

// A client of the whole cluster, reconnecting to another node when its own
// goes away.
class ClusterPeer : public NatsPeer {
 public:
  explicit ClusterPeer(const std::string& urls)
      : NatsPeer(urls, /*ride_out_failover=*/true) {}

  // Creates the durable consumer the service would create, so that two
  // instances starting at once need only look it up; creating a replicated
  // consumer waits for its raft group, which on a loaded machine can
  // outlast the service's 5 s request wait. Retries for up to a minute.
  void CreateDurable(const std::string& stream, const std::string& durable,
                     const std::string& subject) {
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable.c_str();
    cc.DeliverPolicy = js_DeliverAll;
    cc.AckPolicy = js_AckExplicit;
    cc.AckWait = 10'000'000'000;
    cc.MaxDeliver = 5;
    cc.FilterSubject = subject.c_str();
    cc.ReplayPolicy = js_ReplayInstant;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    natsStatus s = NATS_ERR;
    jsErrCode jerr = jsErrCode(0);
    while (std::chrono::steady_clock::now() < deadline) {
      jsConsumerInfo* ci = nullptr;
      jerr = jsErrCode(0);
      s = js_AddConsumer(&ci, js(), stream.c_str(), &cc, nullptr, &jerr);
      if (ci != nullptr) jsConsumerInfo_Destroy(ci);
      if (s == NATS_OK || jerr == JSConsumerNameExistErr) return;
      std::this_thread::sleep_for(200ms);
    }
    FAIL() << "consumer " << durable
           << " not created: " << natsStatus_GetText(s) << " (" << jerr << ")";
  }

  // Publishes until the stream acknowledges, under one identifier so that
  // a retry of a publish whose answer was lost is not stored twice.
  natsStatus PublishUntilAcknowledged(const std::string& subject,
                                      const std::string& data,
                                      const std::string& msg_id,
                                      std::chrono::seconds patience) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = msg_id.c_str();
    po.MaxWait = 2000;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    natsStatus s = NATS_ERR;
    while (s != NATS_OK && std::chrono::steady_clock::now() < deadline) {
      s = js_Publish(nullptr, js(), subject.c_str(), data.data(),
                     static_cast<int>(data.size()), &po, nullptr);
      if (s != NATS_OK) std::this_thread::sleep_for(50ms);
    }
    return s;
  }

  // The node that leads the consumer, or "" when none does.
  std::string ConsumerLeader(const std::string& stream,
                             const std::string& consumer) {
    jsConsumerInfo* ci = nullptr;
    if (js_GetConsumerInfo(&ci, js(), stream.c_str(), consumer.c_str(), nullptr,
                           nullptr) != NATS_OK) {
      return "";
    }
    std::string leader = ci->Cluster != nullptr && ci->Cluster->Leader
                             ? ci->Cluster->Leader
                             : "";
    jsConsumerInfo_Destroy(ci);
    return leader;
  }

  struct ConsumerState {
    bool found = false;
    uint64_t pending = 0;
    int64_t ack_pending = 0;
    int64_t redelivered = 0;
    uint64_t ack_floor = 0;
  };
  ConsumerState Consumer(const std::string& stream,
                         const std::string& consumer) {
    ConsumerState st;
    jsConsumerInfo* ci = nullptr;
    if (js_GetConsumerInfo(&ci, js(), stream.c_str(), consumer.c_str(), nullptr,
                           nullptr) != NATS_OK) {
      return st;
    }
    st.found = true;
    st.pending = ci->NumPending;
    st.ack_pending = ci->NumAckPending;
    st.redelivered = ci->NumRedelivered;
    st.ack_floor = ci->AckFloor.Stream;
    jsConsumerInfo_Destroy(ci);
    return st;
  }

  // The payloads of messages 1..n of `stream`; a sequence that cannot be
  // read leaves its place empty.
  std::vector<std::string> ReadAll(const std::string& stream, uint64_t n) {
    std::vector<std::string> out;
    for (uint64_t seq = 1; seq <= n; ++seq) {
      natsMsg* m = nullptr;
      if (js_GetMsg(&m, js(), stream.c_str(), seq, nullptr, nullptr) !=
          NATS_OK) {
        out.emplace_back();
        continue;
      }
      out.emplace_back(natsMsg_GetData(m), natsMsg_GetDataLength(m));
      natsMsg_Destroy(m);
    }
    return out;
  }
};

// One telegram-processor in a working directory of its own.
std::unique_ptr<ChildProcess> StartInstance(const std::string& name,
                                            const std::string& mode,
                                            const std::string& nats_urls,
                                            const std::string& pg_url) {
  const std::string cwd = testsupport::TempDir();
  std::filesystem::create_directories(cwd + "/configs");
  std::filesystem::copy_file(
      testsupport::SourceDir() + "/configs/logger.test.json",
      cwd + "/configs/logger.test.json");
  {
    std::ofstream f(cwd + "/configs/config.e2e.toml");
    f << "[nats]\nurl = \"" << nats_urls << "\"\nstream = \"" << name
      << "_RAW\"\nconsumer = \"" << name << "_worker\"\n\n"
      << "[postgres]\nurl = \"" << pg_url << "\"\n\n"
      << "[app]\nbatch_size = 50\nbatch_timeout = \"300ms\"\nmode = \"" << mode
      << "\"\n\n[log]\nlevel = \"info\"\nformat = \"json\"\n\n"
      << "[publisher]\ntopic = \"" << name << ".parsed\"\n\n"
      << "[subscription]\ntopic = \"" << name << ".raw\"\n\n"
      << "[timeouts]\nserver = \"1s\"\nreconnect_wait = \"200ms\"\n"
      << "ack_wait = \"10s\"\n";
  }
  return std::make_unique<ChildProcess>(
      BuildDir() + "/telegram-processor", std::vector<std::string>{"listen"},
      cwd, std::vector<std::string>{"APP_ENV=e2e", "TELE_MODE=test"},
      std::vector<std::string>{"NATS_SERVER", "NATS_SUBJECT"});
}

TEST(ClusterTest, NodeDownMidFlowLosesAndDoublesNothing) {
  Cluster cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.StartLog();
  const std::string pg_url = testsupport::SharedPostgresUrl();

  const std::string name = testsupport::UniqueName("cl");
  const std::string raw_stream = name + "_RAW";
  const std::string out_stream = name + "_PARSED";
  const std::string consumer = name + "_worker";
  ClusterPeer peer(cluster.urls());
  peer.CreateStream(raw_stream, name + ".raw", 3);
  peer.CreateStream(out_stream, name + ".parsed", 3);
  peer.CreateDurable(raw_stream, consumer, name + ".raw");
  if (HasFatalFailure()) return;

  auto sequential = StartInstance(name, "sequential", cluster.urls(), pg_url);
  auto pipelined = StartInstance(name, "pipelined", cluster.urls(), pg_url);
  for (ChildProcess* p : {sequential.get(), pipelined.get()}) {
    ASSERT_TRUE(p->WaitForStderr("Started consuming messages", 20s))
        << p->Stdout() << p->Stderr();
  }

  constexpr int kTelegrams = 3000;
  const std::string dep =
      ReadFile(testsupport::SourceDir() + "/examples/dep.tlg");
  const std::string fpl =
      ReadFile(testsupport::SourceDir() + "/examples/fpl.tlg");
  std::vector<std::string> ids;
  std::vector<std::string> payloads;
  for (int i = 0; i < kTelegrams; ++i) {
    ids.push_back(core::NewUuidV4());
    payloads.push_back(i % 3 == 0   ? "ZCZC CLUSTER " + std::to_string(i)
                       : i % 3 == 1 ? dep + "\n" + std::to_string(i)
                                    : fpl + "\n" + std::to_string(i));
  }
  // The flow keeps coming while the node is down: the producer retries each
  // telegram until the stream takes it.
  std::atomic<int> sent{0};
  std::atomic<bool> producer_failed{false};
  std::thread producer([&] {
    ClusterPeer producer_peer(cluster.urls());
    for (int i = 0; i < kTelegrams; ++i) {
      if (producer_peer.PublishUntilAcknowledged(name + ".raw", payloads[i],
                                                 ids[i], 30s) != NATS_OK) {
        producer_failed = true;
        return;
      }
      sent = i + 1;
      if (i % 10 == 9) std::this_thread::sleep_for(25ms);
    }
  });
  struct JoinAtEnd {
    std::thread& t;
    ~JoinAtEnd() {
      if (t.joinable()) t.join();
    }
  } join_at_end{producer};

  // Mid-flow, the node that leads the consumer goes down: every pull and
  // ack of both instances passes through it. The two nodes left elect new
  // leaders and the flow goes on; then the node comes back.
  ASSERT_TRUE(Eventually(
      [&] { return peer.StreamMessages(out_stream) >= kTelegrams / 3; }, 60s))
      << "sent " << sent << "\n"
      << sequential->Stderr() << pipelined->Stderr();
  const std::string leader = peer.ConsumerLeader(raw_stream, consumer);
  ASSERT_FALSE(leader.empty());
  const uint64_t published_at_stop = peer.StreamMessages(out_stream);
  const int sent_at_stop = sent;
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(cluster.Kill(leader, SIGKILL)) << leader;
  EXPECT_TRUE(Eventually(
      [&] {
        return peer.StreamMessages(out_stream) >= published_at_stop + 200;
      },
      30s))
      << "no records while node " << leader << " was down";
  const auto resumed = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(cluster.Start()) << cluster.StartLog();
  std::printf(
      "node %s stopped after %llu records and %d telegrams sent; records "
      "again %lld ms later\n",
      leader.c_str(), static_cast<unsigned long long>(published_at_stop),
      sent_at_stop,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(resumed -
                                                                stopped)
              .count()));

  producer.join();
  ASSERT_FALSE(producer_failed) << "the stream took only " << sent;
  const bool settled = Eventually(
      [&] {
        const auto st = peer.Consumer(raw_stream, consumer);
        return st.found && st.pending == 0 && st.ack_pending == 0 &&
               st.ack_floor >= kTelegrams &&
               peer.StreamMessages(out_stream) >= kTelegrams;
      },
      60s);
  const auto st = peer.Consumer(raw_stream, consumer);
  std::printf("consumer: %lld redelivered\n",
              static_cast<long long>(st.redelivered));
  EXPECT_TRUE(settled) << "pending " << st.pending << ", ack pending "
                       << st.ack_pending << ", ack floor " << st.ack_floor
                       << ", records " << peer.StreamMessages(out_stream);
  EXPECT_EQ(peer.StreamMessages(raw_stream), static_cast<uint64_t>(kTelegrams));

  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "'" : ",'") + id + "'";
  auto rows = testsupport::ExecSql(
      pg_url,
      "SELECT count(*), count(DISTINCT uuid) FROM aviation.telegrams WHERE "
      "uuid IN (" +
          list + ")");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  EXPECT_EQ(*rows,
            std::to_string(kTelegrams) + "\t" + std::to_string(kTelegrams));

  // Every record once: a record published again under its identifier
  // within the stream's duplicate window is not stored again.
  const uint64_t records = peer.StreamMessages(out_stream);
  EXPECT_EQ(records, static_cast<uint64_t>(kTelegrams));
  const std::set<std::string> want(ids.begin(), ids.end());
  std::set<std::string> seen;
  for (const std::string& payload : peer.ReadAll(out_stream, records)) {
    ASSERT_FALSE(payload.empty()) << "a record could not be read";
    const std::string id = nlohmann::json::parse(payload)["uuid"];
    EXPECT_TRUE(want.count(id)) << "unknown uuid " << id;
    EXPECT_TRUE(seen.insert(id).second) << "published twice: " << id;
  }
  EXPECT_EQ(seen, want);

  for (ChildProcess* p : {sequential.get(), pipelined.get()}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(15s), 0);
  }
  const struct {
    const char* mode;
    std::string log;
  } instances[] = {{"sequential", sequential->Stderr()},
                   {"pipelined", pipelined->Stderr()}};
  for (const auto& i : instances) {
    SCOPED_TRACE(i.mode);
    EXPECT_EQ(Occurrences(i.log, "Message dropped after max deliveries"), 0u);
    EXPECT_EQ(Occurrences(i.log, "Message dead-lettered"), 0u);
    // Each instance took a share of the flow.
    EXPECT_GT(Occurrences(i.log, "Message parsed successfully") +
                  Occurrences(i.log, "Message not parsed"),
              0u);
    std::printf(
        "%s: %zu disconnects, %zu reconnects, %zu holds, %zu failures\n",
        i.mode, Occurrences(i.log, "\"NATS disconnected\""),
        Occurrences(i.log, "\"NATS reconnected\""),
        Occurrences(i.log, "Dependency unavailable, holding message"),
        Occurrences(i.log, "Failed to process message"));
  }
}

}  // namespace
}  // namespace e2e
