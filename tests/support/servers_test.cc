// The fixtures other integration tests build on: servers that really start,
// keep their port and data over a restart, and enforce their credentials.

#include "tests/support/servers.h"

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/spawn.h"

namespace testsupport {
namespace {

struct ConnectionDeleter {
  void operator()(natsConnection* nc) const { natsConnection_Destroy(nc); }
};
struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
struct JsDeleter {
  void operator()(jsCtx* js) const { jsCtx_Destroy(js); }
};
using Connection = std::unique_ptr<natsConnection, ConnectionDeleter>;

natsStatus Connect(const std::string& url, const std::string& user,
                   const std::string& password, Connection* out) {
  natsOptions* raw = nullptr;
  if (natsOptions_Create(&raw) != NATS_OK) return NATS_NO_MEMORY;
  std::unique_ptr<natsOptions, OptionsDeleter> opts(raw);
  natsOptions_SetURL(opts.get(), url.c_str());
  natsOptions_SetTimeout(opts.get(), 2000);
  if (!user.empty()) {
    natsOptions_SetUserInfo(opts.get(), user.c_str(), password.c_str());
  }
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, opts.get());
  out->reset(nc);
  return s;
}

natsStatus StreamExists(natsConnection* nc, const std::string& name) {
  jsCtx* raw = nullptr;
  natsStatus s = natsConnection_JetStream(&raw, nc, nullptr);
  if (s != NATS_OK) return s;
  std::unique_ptr<jsCtx, JsDeleter> js(raw);
  jsStreamInfo* si = nullptr;
  s = js_GetStreamInfo(&si, js.get(), name.c_str(), nullptr, nullptr);
  jsStreamInfo_Destroy(si);
  return s;
}

natsStatus AddStream(natsConnection* nc, const std::string& name) {
  jsCtx* raw = nullptr;
  natsStatus s = natsConnection_JetStream(&raw, nc, nullptr);
  if (s != NATS_OK) return s;
  std::unique_ptr<jsCtx, JsDeleter> js(raw);
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  const std::string subject = name + ".>";
  const char* subjects[] = {subject.c_str()};
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  jsStreamInfo* si = nullptr;
  s = js_AddStream(&si, js.get(), &cfg, nullptr, nullptr);
  jsStreamInfo_Destroy(si);
  return s;
}

TEST(NatsServerTest, RestartKeepsPortAndFileStreams) {
  auto server = NatsServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  NatsServer& s = **server;
  const int port = s.port();
  const pid_t first_pid = s.pid();
  EXPECT_EQ(s.Url(), "nats://127.0.0.1:" + std::to_string(port));

  Connection nc;
  ASSERT_EQ(Connect(s.Url(), "", "", &nc), NATS_OK);
  const std::string stream = UniqueName("KEPT");
  ASSERT_EQ(AddStream(nc.get(), stream), NATS_OK);
  nc.reset();

  ASSERT_TRUE(s.Stop());
  EXPECT_FALSE(s.running());
  ASSERT_NE(Connect(s.Url(), "", "", &nc), NATS_OK) << "server still up";

  auto again = s.StartAgain();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(s.port(), port);
  EXPECT_NE(s.pid(), first_pid);
  ASSERT_EQ(Connect(s.Url(), "", "", &nc), NATS_OK);
  EXPECT_EQ(StreamExists(nc.get(), stream), NATS_OK);
  nc.reset();

  ASSERT_TRUE(s.Restart());
  EXPECT_EQ(s.port(), port);
  ASSERT_EQ(Connect(s.Url(), "", "", &nc), NATS_OK);
  EXPECT_EQ(StreamExists(nc.get(), stream), NATS_OK);
}

TEST(NatsServerTest, OptionsShapeTheServer) {
  struct Case {
    std::string name;
    NatsServerOptions opts;
    std::string user, password;  // what the client presents
    bool connects;
    bool has_jetstream;
  };
  NatsServerOptions authed;
  authed.user = "svc";
  authed.password = "s3cret";
  NatsServerOptions no_jetstream;
  no_jetstream.jetstream = false;
  const Case cases[] = {
      {"plain server, no credentials", {}, "", "", true, true},
      {"authenticated, right credentials", authed, "svc", "s3cret", true, true},
      {"authenticated, no credentials", authed, "", "", false, false},
      {"authenticated, wrong password", authed, "svc", "nope", false, false},
      {"without JetStream", no_jetstream, "", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = NatsServer::Start(c.opts);
    ASSERT_TRUE(server) << server.error().Message();
    EXPECT_EQ((*server)->Url().find('@'), std::string::npos);
    Connection nc;
    natsStatus st = Connect((*server)->Url(), c.user, c.password, &nc);
    EXPECT_EQ(st == NATS_OK, c.connects) << natsStatus_GetText(st);
    if (st != NATS_OK) continue;
    const std::string stream = UniqueName("OPT");
    EXPECT_EQ(AddStream(nc.get(), stream) == NATS_OK, c.has_jetstream);
  }
}

TEST(NatsServerTest, FixedPortThatIsTakenFails) {
  auto first = NatsServer::Start();
  ASSERT_TRUE(first) << first.error().Message();
  NatsServerOptions taken;
  taken.port = (*first)->port();
  auto second = NatsServer::Start(taken);
  EXPECT_FALSE(second);
}

TEST(NatsServerTest, DestructorStopsServerAndRemovesItsFiles) {
  std::string store;
  pid_t pid = 0;
  {
    auto server = NatsServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    store = (*server)->StoreDir();
    pid = (*server)->pid();
    ASSERT_TRUE(std::filesystem::exists(store));
  }
  EXPECT_FALSE(std::filesystem::exists(store));
  EXPECT_NE(kill(pid, 0), 0) << "server process still there";
}

// The three-node cluster of scripts/servers: a stream with three replicas
// keeps taking messages while its leader's node is down, and the next
// start brings that node back.
TEST(NatsClusterScriptTest, ThreeReplicaStreamOutlivesOneNode) {
  using namespace std::chrono_literals;
  const std::string dir = TempDir();
  const std::string script = "'" + SourceDir() + "/scripts/servers'";
  const std::string start = script + " start '" + dir +
                            "' --nats-cluster --no-pg >>'" + dir +
                            "/start.log' 2>&1";
  auto start_log = [&] {
    std::ifstream in(dir + "/start.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct StopAtEnd {
    std::string cmd;
    ~StopAtEnd() { [[maybe_unused]] int rc = std::system(cmd.c_str()); }
  } stop_at_end{script + " stop '" + dir + "' >/dev/null 2>&1"};
  ASSERT_EQ(std::system(start.c_str()), 0) << start_log();

  std::ifstream env(dir + "/env");
  std::string line;
  ASSERT_TRUE(std::getline(env, line));
  const std::string key = "TELEGRAM_TEST_NATS_URL=";
  ASSERT_TRUE(line.starts_with(key)) << line;
  std::vector<std::string> urls;
  for (size_t at = key.size(); at != std::string::npos + 1;) {
    const size_t comma = line.find(',', at);
    urls.push_back(line.substr(at, comma - at));
    at = comma + 1;
  }
  ASSERT_EQ(urls.size(), 3u) << line;
  std::vector<const char*> servers;
  for (const std::string& u : urls) {
    EXPECT_TRUE(u.starts_with("nats://127.0.0.1:")) << u;
    servers.push_back(u.c_str());
  }

  natsOptions* raw_opts = nullptr;
  ASSERT_EQ(natsOptions_Create(&raw_opts), NATS_OK);
  std::unique_ptr<natsOptions, OptionsDeleter> opts(raw_opts);
  natsOptions_SetServers(opts.get(), servers.data(),
                         static_cast<int>(servers.size()));
  natsOptions_SetMaxReconnect(opts.get(), -1);
  natsOptions_SetReconnectWait(opts.get(), 100);
  natsConnection* raw_nc = nullptr;
  ASSERT_EQ(natsConnection_Connect(&raw_nc, opts.get()), NATS_OK);
  Connection nc(raw_nc);
  jsCtx* raw_js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&raw_js, nc.get(), nullptr), NATS_OK);
  std::unique_ptr<jsCtx, JsDeleter> js(raw_js);

  const std::string stream = UniqueName("R3");
  const std::string subject = stream + ".in";
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = stream.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Replicas = 3;
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_AddStream(&si, js.get(), &cfg, nullptr, nullptr), NATS_OK)
      << nats_GetLastError(nullptr);
  ASSERT_NE(si->Cluster, nullptr);
  ASSERT_NE(si->Cluster->Leader, nullptr);
  const std::string leader = si->Cluster->Leader;
  EXPECT_EQ(si->Config->Replicas, 3);
  jsStreamInfo_Destroy(si);

  // Publishes until the stream answers, with one identifier, so that a
  // retry is not stored twice.
  auto publish = [&](const std::string& id) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = id.c_str();
    po.MaxWait = 2000;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    natsStatus s = NATS_ERR;
    while (s != NATS_OK && std::chrono::steady_clock::now() < deadline) {
      s = js_Publish(nullptr, js.get(), subject.c_str(), id.data(),
                     static_cast<int>(id.size()), &po, nullptr);
      if (s != NATS_OK) std::this_thread::sleep_for(100ms);
    }
    return s;
  };
  ASSERT_EQ(publish("before"), NATS_OK);

  std::ifstream pid_file(dir + "/nats-" + leader + "/nats.pid");
  pid_t pid = 0;
  ASSERT_TRUE(pid_file >> pid) << leader;
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(kill(pid, 0), 0) << "node " << leader << " still runs";

  ASSERT_EQ(publish("while one node is down"), NATS_OK)
      << nats_GetLastError(nullptr);
  si = nullptr;
  ASSERT_EQ(js_GetStreamInfo(&si, js.get(), stream.c_str(), nullptr, nullptr),
            NATS_OK);
  EXPECT_EQ(si->State.Msgs, 2u);
  ASSERT_NE(si->Cluster->Leader, nullptr);
  EXPECT_NE(std::string(si->Cluster->Leader), leader);
  jsStreamInfo_Destroy(si);

  ASSERT_EQ(std::system(start.c_str()), 0) << start_log();
  std::ifstream again(dir + "/nats-" + leader + "/nats.pid");
  pid_t restarted = 0;
  ASSERT_TRUE(again >> restarted);
  EXPECT_NE(restarted, pid);
  EXPECT_EQ(kill(restarted, 0), 0);
}

TEST(PostgresClusterTest, ServesSchemaAndKeepsRowsOverRestart) {
  auto started = PostgresCluster::Start();
  ASSERT_TRUE(started) << started.error().Message();
  PostgresCluster& pg = **started;
  EXPECT_EQ(pg.Url(), "postgres://telegram:telegram@127.0.0.1:" +
                          std::to_string(pg.port()) + "/telegrams");
  EXPECT_EQ(pg.UrlWithoutPassword().find("telegram:"), std::string::npos);

  auto inserted = pg.Exec(R"(
      INSERT INTO aviation.telegrams
          (uuid, content, received_at, parsed_at, dispatched_at)
      VALUES ('6f1c2b9e-3a4d-4e5f-8a7b-1c2d3e4f5a6b', 'ZCZC',
              '0001-01-01 00:00:00+00', now(), now()))");
  ASSERT_TRUE(inserted) << inserted.error().Message();
  const std::string query =
      "SELECT uuid, content, body_data, need_dispatch, "
      "received_at = '0001-01-01 00:00:00+00' FROM aviation.telegrams";
  const std::string want =
      "6f1c2b9e-3a4d-4e5f-8a7b-1c2d3e4f5a6b\tZCZC\t\\N\tf\tt";
  auto rows = pg.Exec(query);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(*rows, want);

  const int port = pg.port();
  ASSERT_TRUE(pg.Stop());
  EXPECT_FALSE(pg.Exec("SELECT 1"));
  auto again = pg.StartAgain();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(pg.port(), port);
  rows = pg.Exec(query);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(*rows, want);
}

TEST(PostgresClusterTest, ExecSqlReportsRowsAndErrors) {
  const std::string& url = SharedPostgresUrl();
  struct Case {
    std::string name;
    std::string sql;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"rows and columns", "SELECT 1, 'a' UNION ALL SELECT 2, NULL", true,
       "1\ta\n2\t\\N"},
      {"no rows", "SELECT 1 WHERE false", true, ""},
      {"command", "SET search_path = public", true, ""},
      {"last statement counts", "SELECT 1; SELECT 2", true, "2"},
      {"syntax error", "SELEKT 1", false, ""},
      {"missing table", "SELECT * FROM aviation.nope", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ExecSql(url, c.sql);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_TRUE(r.error().Is(core::Code::kDatabase));
    }
  }

  // Password authentication over TCP: without the password the server
  // refuses.
  std::string no_password = url;
  no_password.replace(no_password.find(":telegram@"), 10, "@");
  EXPECT_FALSE(ExecSql(no_password, "SELECT 1"));
}

// A test process killed outright runs no destructor and no exit handler;
// its servers end all the same, and their directories go with them.
TEST(ServersDeathTest, KilledTestLeavesNoServerRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: it finds the file of
  // its parent in the environment.
  std::string pids_file;
  if (const char* given = std::getenv("TELEGRAM_TEST_PIDS_FILE")) {
    pids_file = given;
  } else {
    pids_file = TempDir() + "/pids";
    ASSERT_EQ(setenv("TELEGRAM_TEST_PIDS_FILE", pids_file.c_str(), 1), 0);
  }
  EXPECT_EXIT(
      {
        auto nats = NatsServer::Start();
        auto pg = PostgresCluster::Start();
        if (!nats || !pg) std::_Exit(3);
        std::ofstream(pids_file) << (*nats)->pid() << ' ' << (*pg)->pid() << ' '
                                 << (*nats)->StoreDir() << '\n';
        raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  unsetenv("TELEGRAM_TEST_PIDS_FILE");

  std::ifstream in(pids_file);
  pid_t nats = 0, pg = 0;
  std::string store;
  ASSERT_TRUE(in >> nats >> pg >> store) << "the child started no servers";
  ASSERT_GT(nats, 0);
  ASSERT_GT(pg, 0);
  for (pid_t pid : {nats, pg}) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(AwaitGone(pid, std::chrono::seconds(30)));
  }
  // The directory goes last, once the servers are stopped.
  for (int i = 0; i < 300 && std::filesystem::exists(store); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(store));
}

TEST(HelpersTest, TempDirsAndNamesAreFresh) {
  const std::string a = TempDir(), b = TempDir();
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::filesystem::is_directory(a));
  EXPECT_TRUE(std::filesystem::is_empty(a));

  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) names.insert(UniqueName("S"));
  EXPECT_EQ(names.size(), 100u);
  for (const std::string& n : names) {
    EXPECT_EQ(
        n.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"),
        std::string::npos)
        << n;
  }
}

}  // namespace
}  // namespace testsupport
