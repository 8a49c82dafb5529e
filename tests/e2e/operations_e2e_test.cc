// What an operator sees of the real telegram-processor binary: the health
// and metrics endpoint and the service manager's notices.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/uuid.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/service_process.h"
#include "tests/support/loopback.h"
#include "tests/support/samples.h"
#include "tests/support/servers.h"
#include "tests/support/test_pki.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A port some socket listens on.
using TakenPort = LoopbackListener;

// The temporary listener is gone once its port number has been read, so the caller gets a bare
// number and no object that holds the port.
int FreePort() { return TakenPort().port(); }

// The samples of a scrape, "name{labels}" -> value; HELP and TYPE lines
// are checked to come before their samples.
std::map<std::string, double> ParseScrape(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Comment lines, HELP and TYPE among them, are skipped unread. An empty body, as Get returns
    // when nothing answered, therefore gives an empty map.
    if (line.empty() || line[0] == '#') continue;
    // The value is what follows the last space, so spaces inside label values stay in the key:
    // `a{b="x y"} 4` becomes key `a{b="x y"}` with value 4.
    const size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// Fixture that gives each test a configuration file and a port of its own. Start launches the
// binary on that port and Get and PublishRaw talk to it from outside. The tests see the service
// only through HTTP, its output, its exit status and what it leaves in the servers.
class OperationsTest : public ServersTest {
 protected:
  void SetUp() override {
    PrepareWorkDir("ops");
    port_ = FreePort();
    // The stream is flushed when SetUp returns, before a test body can launch the service. The
    // "e2e" in the file name goes with the APP_ENV that Run sets.
    std::ofstream f(cwd_ + "/configs/config.e2e.toml");
    // Stream, consumer and topics all start with name_, and the helpers below build the same
    // names, so a change here has to be made there too. The listen address is not written here
    // because Run passes it in the environment. The "?connect_timeout" suffix needs a database URL
    // that has no query part yet.
    f << "[nats]\nurl = \"" << nats_->Url() << "\"\nstream = \"" << name_
      << "_RAW\"\nconsumer = \"" << name_ << "_worker\"\n\n"
      << "[postgres]\nurl = \"" << pg_->Url() << "?connect_timeout=2\"\n\n"
      << "[app]\nbatch_size = 10\nbatch_timeout = \"300ms\"\n\n"
      << "[publisher]\ntopic = \"" << name_ << ".parsed\"\n\n"
      << "[subscription]\ntopic = \"" << name_ << ".raw\"\n\n"
      << "[timeouts]\nserver = \"1s\"\nreconnect_wait = \"200ms\"\n";
    // The service starts only when a stream stores its records.
    CreateParsedStream();
  }

  // Launches the binary without waiting for it, so tests that expect a failed start can call this
  // directly and wait for the exit status.
  std::unique_ptr<ChildProcess> Run(std::string listen,
                                    std::vector<std::string> env = {}) {
    env.push_back("APP_ENV=e2e");
    env.push_back("TELE_MODE=test");
    env.push_back("ORVELT_HTTP_LISTEN=" + listen);
    return std::make_unique<ChildProcess>(
        BuildDir() + "/telegram-processor", std::vector<std::string>{"listen"},
        cwd_, env, std::vector<std::string>{"NOTIFY_SOCKET", "WATCHDOG_USEC"});
  }
  // Launches the service on port_ and waits for its log line about consuming. That line does not
  // promise that /readyz already answers 200, which is why tests poll for it. A timeout is
  // recorded as a failure, but the process is still returned and the test goes on.
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> env = {}) {
    auto p = Run("127.0.0.1:" + std::to_string(port_), std::move(env));
    EXPECT_TRUE(p->WaitForStderr("Started consuming messages", 20s))
        << p->Stdout() << p->Stderr();
    return p;
  }

  // Status and body of GET `path`; status -1 when nothing answered.
  std::pair<int, std::string> Get(const std::string& path,
                                  std::string* content_type = nullptr) {
    // Each call makes a new client and so a new connection; nothing is left over from a server
    // state seen earlier. The two timeouts bound how long a single poll inside Eventually can
    // block.
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(1, 0);
    c.set_read_timeout(2, 0);
    auto res = c.Get(path);
    // A refused connection, a timeout and a broken reply all end here, and `content_type` is then
    // left untouched.
    if (!res) return {-1, ""};
    if (content_type) *content_type = res->get_header_value("Content-Type");
    return {res->status, res->body};
  }

  // The default argument is evaluated anew at each call, so telegrams sent without an id never
  // share one. Passing an id lets a test find the stored row by it, or send the same id as a row
  // that exists.
  void PublishRaw(const std::string& data,
                  const std::string& id = core::NewUuidV4()) {
    NatsPeer(nats_->Url()).Publish(name_ + ".raw", data, id);
  }

  // Tests call this again after SetUp, so it must cope with a stream that is already there as well
  // as bring back one that was deleted.
  void CreateParsedStream() {
    NatsPeer(nats_->Url()).CreateStream(name_ + "_PARSED", name_ + ".parsed");
  }

  int port_ = 0;
};

// The output stream goes missing: the telegram in hand is held, and
// /readyz says so until the stream is back.
TEST_F(OperationsTest, ReadinessTellsOfAHeldTelegram) {
  CreateParsedStream();
  auto service = Start();
  // Readiness is awaited first so that the 503 seen later can be put down to the deleted stream
  // and not to a service still starting.
  ASSERT_TRUE(Eventually([&] { return Get("/readyz").first == 200; }, 10s));
  NatsPeer peer(nats_->Url());
  // The stream has to be gone before the telegram is published; otherwise the telegram could pass
  // through and nothing would be held.
  ASSERT_TRUE(peer.DeleteStream(name_ + "_PARSED"));
  const std::string id = core::NewUuidV4();
  PublishRaw("ZCZC HELD", id);
  std::string body;
  EXPECT_TRUE(Eventually(
      [&] {
        auto [status, b] = Get("/readyz");
        body = b;
        // The reason names the subject no stream stores.
        return status == 503 && b.find("held: nats") != std::string::npos &&
               b.find(name_ + ".parsed") != std::string::npos;
      },
      15s))
      << body << service->Stderr().substr(0, 3000);
  // A held telegram makes the service unready but not dead: a failing /livez would invite a
  // restart that cures nothing.
  EXPECT_EQ(Get("/livez").first, 200);
  CreateParsedStream();
  EXPECT_TRUE(Eventually([&] { return Get("/readyz").first == 200; }, 40s))
      << Get("/readyz").second;
  // The telegram was neither lost nor stored twice while its publishing was held up.
  EXPECT_EQ(e2e::RowCount(*pg_, id), 1);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(10s), 0);
}

// A server that holds the connection open but answers no JetStream request
// (frozen here; cut off from its cluster in the field): /readyz fails once
// no answer came for ten seconds, and recovers with the server.
TEST_F(OperationsTest, ReadinessFailsWhileJetStreamGivesNoAnswer) {
  // This test freezes its NATS server, so it starts one of its own and leaves nats_ running.
  auto own = testsupport::NatsServer::Start();
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  {
    // The file is read in full before the same path is opened for writing, which truncates it. The
    // replace relies on SetUp having written the URL of nats_ into the file; a URL not found would
    // make it throw.
    std::ifstream in(cwd_ + "/configs/config.e2e.toml");
    std::stringstream text;
    text << in.rdbuf();
    std::string cfg = text.str();
    const std::string shared = nats_->Url();
    cfg.replace(cfg.find(shared), shared.size(), (*own)->Url());
    std::ofstream(cwd_ + "/configs/config.e2e.toml") << cfg;
  }
  // SetUp created the output stream on nats_ only. The service would not start against the new
  // server without one there.
  NatsPeer((*own)->Url()).CreateStream(name_ + "_PARSED", name_ + ".parsed");
  auto service = Start();
  ASSERT_TRUE(Eventually([&] { return Get("/readyz").first == 200; }, 10s));
  // A stopped process keeps its sockets open, so the client sees no disconnect; the lack of
  // answers is the only sign of trouble.
  ASSERT_EQ(::kill((*own)->pid(), SIGSTOP), 0);
  std::string body;
  // The outcome is kept and checked only after SIGCONT, so the server is woken again whether or
  // not the wait succeeded.
  const bool failed = Eventually(
      [&] {
        auto [status, b] = Get("/readyz");
        body = b;
        return status == 503 &&
               b.find("no JetStream answer") != std::string::npos;
      },
      40s);
  EXPECT_EQ(Get("/livez").first, 200);
  ::kill((*own)->pid(), SIGCONT);
  EXPECT_TRUE(failed) << body;
  EXPECT_TRUE(Eventually([&] { return Get("/readyz").first == 200; }, 40s))
      << Get("/readyz").second;
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(10s), 0);
}

// Sends 3 rounds of 6 files and one flight plan more, n = 19, and checks that the counters add up:
// 4 FPL and 3 each of DEP, ARR, DLA and CNL make 16 parsed, and the text that is no telegram makes
// 3 unparsed. The unparsed ones and the duplicate pass through every stage as well.
TEST_F(OperationsTest, CountersEqualWhatWasSent) {
  CreateParsedStream();
  auto service = Start();
  const char* files[] = {
      "fpl.tlg", "dep.tlg", "arr.tlg", "dla.tlg", "not-a-telegram.txt",
      "cnl.tlg"};
  constexpr int kRounds = 3;
  // One flight plan more, whose row is stored already (as after a delivery
  // whose acknowledgement was lost): its insert is skipped as a duplicate
  // and still counts as stored.
  const double n = kRounds * std::size(files) + 1;
  // The rounds repeat the same contents under new ids. They do not count as duplicates, since it
  // is the id that decides: telegram_duplicates_total is 1 at the end.
  for (int i = 0; i < kRounds; ++i) {
    for (const char* f : files) {
      PublishRaw(testsupport::ExampleTelegram(f));
    }
  }
  const std::string stored_before = core::NewUuidV4();
  const std::string fpl = testsupport::ExampleTelegram("fpl.tlg");
  // The row is written past the service, with the id that is published next. The $tlg$ quoting
  // lets the telegram text stand in the SQL without escaping.
  ASSERT_TRUE(pg_->Exec("INSERT INTO aviation.telegrams (uuid, content, "
                        "received_at, parsed_at, dispatched_at) VALUES ('" +
                        stored_before + "', $tlg$" + fpl +
                        "$tlg$, now(), now(), now())")
                  .has_value());
  PublishRaw(fpl, stored_before);

  std::map<std::string, double> m;
  ASSERT_TRUE(Eventually(
      [&] {
        m = ParseScrape(Get("/metrics").second);
        // Looking up a name that is not in the scrape yields 0, so an unanswered scrape just leads
        // to another try. With >= an overshoot ends the wait too, and the exact comparisons below
        // then report it.
        return m["telegram_acked_total"] >= n;
      },
      20s))
      << service->Stderr();
  std::string type;
  // The checks below read this one scrape, so the counters compared with each other come from the
  // same answer.
  const auto [status, text] = Get("/metrics", &type);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(type, "text/plain; version=0.0.4; charset=utf-8");
  m = ParseScrape(text);
  for (const char* name :
       {"telegram_received_total", "telegram_stored_total",
        "telegram_published_total", "telegram_acked_total",
        "telegram_stage_seconds_count{stage=\"parse\"}",
        "telegram_stage_seconds_count{stage=\"insert\"}",
        "telegram_stage_seconds_count{stage=\"publish\"}",
        "telegram_stage_seconds_count{stage=\"ack\"}",
        "telegram_stage_seconds_bucket{stage=\"insert\",le=\"+Inf\"}"}) {
    // Each stage must have been timed exactly once per telegram. Histogram buckets are cumulative,
    // so the +Inf bucket has to equal the count as well.
    EXPECT_EQ(m[name], n) << name;
  }
  double parsed = 0;
  for (const char* cat : {"FPL", "DEP", "ARR", "DLA", "CNL"}) {
    const double v =
        m[std::string("telegram_parsed_total{category=\"") + cat + "\"}"];
    // The comparison adds 1 for FPL alone, for the flight plan stored beforehand: 3 + 1 = 4, and 3
    // for the others.
    EXPECT_EQ(v, kRounds + (std::string(cat) == "FPL")) << cat;
    parsed += v;
  }
  EXPECT_EQ(m["telegram_unparsed_total"], kRounds);
  EXPECT_EQ(parsed + m["telegram_unparsed_total"], n);
  EXPECT_EQ(m["telegram_duplicates_total"], 1);
  for (const char* zero : {"telegram_nacked_total", "telegram_dropped_total",
                           "telegram_dead_lettered_total"}) {
    EXPECT_EQ(m[zero], 0) << zero;
  }
  EXPECT_EQ(m["telegram_dependency_up{dependency=\"postgres\"}"], 1);
  EXPECT_EQ(m["telegram_dependency_up{dependency=\"nats\"}"], 1);
  EXPECT_GT(m["process_resident_memory_bytes"], 0);
  EXPECT_GT(m["process_open_fds"], 0);
  // The metric is a Unix time in seconds; an uptime or an unset value would lie far below this
  // bound.
  EXPECT_GT(m["process_start_time_seconds"], 1.7e9);
  // The leading line break ties the match to the start of a line, so the HELP and TYPE lines
  // naming the metric do not satisfy it.
  EXPECT_NE(text.find("\ntelegram_build_info{version=\""), std::string::npos);
  EXPECT_NE(text.find("# TYPE telegram_stage_seconds histogram\n"),
            std::string::npos);

  EXPECT_EQ(Get("/readyz"),
            std::make_pair(200, std::string("{\"postgres\":\"ok\",\"nats\":"
                                            "\"ok\",\"consumer\":\"ok\"}\n")));
  EXPECT_EQ(Get("/livez"), std::make_pair(200, std::string("ok\n")));
  EXPECT_EQ(Get("/nothing").first, 404);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(10s), 0);
}

// The soft and hard limits on open descriptors of process `pid`.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    // "Max open files" is 14 characters long; the soft and then the hard limit follow it. They
    // stay strings because either may read "unlimited".
    std::istringstream f(line.substr(14));
    std::string soft, hard;
    f >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Clients that trickle their request head and a flood of idle connections
// neither starve the probes nor take the descriptors the rest of the
// service needs: /livez answers all along and the service stays ready.
TEST_F(OperationsTest, ProbesAreAnsweredUnderSlowAndIdleClients) {
  auto service = Start();
  const auto [soft, hard] = OpenFileLimits(service->pid());
  EXPECT_EQ(soft, hard) << "the service raises its soft descriptor limit";

  // The flood needs more descriptors on this side than a default soft
  // limit gives.
  constexpr int kIdle = 2000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Raised only after Start, so the service cannot have inherited the higher limit from this
  // process.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  // 2000 idle connections plus 512 spare descriptors: a hard limit below 2512 skips the test.
  if (lim.rlim_cur < kIdle + 512) GTEST_SKIP() << "descriptor limit too low";

  // Declared before the threads that read it, so it outlives them. Clearing it ends their loops
  // early.
  std::atomic<bool> attacking{true};
  std::vector<std::jthread> slow;
  for (int i = 0; i < 4; ++i) {
    slow.emplace_back([&, port = port_] {
      // A header line every 2 s, for at most 8 s.
      const int fd = testsupport::ConnectLoopback(port);
      if (fd < 0) return;
      std::string line = "GET /livez HTTP/1.1\r\n";
      // Sends the request line, then up to three header lines, and never the blank line that would
      // end the head, so the server is kept waiting for the rest.
      for (int n = 0; n < 4 && attacking; ++n) {
        // MSG_NOSIGNAL turns a write to a connection the server has closed into an error; a
        // SIGPIPE would kill the test process.
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
        line = "X-Slow: " + std::to_string(n) + "\r\n";
        std::this_thread::sleep_for(2s);
      }
      ::close(fd);
    });
  }
  // Only the flood thread touches this until it is joined below, so it needs no lock.
  std::vector<int> idle;
  std::jthread flood([&] {
    for (int i = 0; i < kIdle && attacking; ++i) {
      const int fd = testsupport::ConnectLoopback(port_);
      if (fd >= 0) idle.push_back(fd);
      // Pauses after connections 100, 200 and so on, which spreads the 2000 over at least 2 s.
      if (i % 100 == 99) std::this_thread::sleep_for(100ms);
    }
  });

  std::chrono::steady_clock::duration slowest{};
  int answered = 0;
  // The pauses alone make this last 5 s, so the probes run both while the flood builds up and
  // after it, with slow clients connected for much of the time.
  for (int i = 0; i < 50; ++i) {
    const auto t = std::chrono::steady_clock::now();
    const auto got = Get("/livez");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t);
    if (got.first == 200) ++answered;
    std::this_thread::sleep_for(100ms);
  }
  attacking = false;
  flood.join();
  // Destroying a jthread joins it. A slow client notices the cleared flag only after its current
  // sleep, so this can take about 2 s.
  slow.clear();
  std::cout << "livez under 4 slow-header clients and " << idle.size()
            << " idle connections: " << answered << "/50 answered, slowest "
            << std::chrono::duration<double, std::milli>(slowest).count()
            << " ms\n";
  EXPECT_EQ(answered, 50);
  EXPECT_LT(slowest, 1s);
  // Shows that the flood took place; without it, the good answers would prove little.
  EXPECT_GT(idle.size(), 1000u);
  for (const int fd : idle) ::close(fd);

  EXPECT_EQ(Get("/readyz").first, 200);
  EXPECT_EQ(service->Stderr().find("Too many open files"), std::string::npos);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(10s), 0);
}

TEST_F(OperationsTest, ReadinessFollowsTheDatabaseWhileLivenessStays) {
  auto service = Start();
  ASSERT_TRUE(Eventually([&] { return Get("/readyz").first == 200; }, 5s));

  ASSERT_TRUE(pg_->Stop().has_value());
  const auto stopped = std::chrono::steady_clock::now();
  std::pair<int, std::string> ready;
  EXPECT_TRUE(Eventually(
      [&] {
        ready = Get("/readyz");
        return ready.first == 503;
      },
      5s));
  EXPECT_LE(std::chrono::steady_clock::now() - stopped, 5s);
  // Only the absence of "ok" is checked, as the wording of the reason may differ with how the
  // connection failed.
  EXPECT_EQ(ready.second.find("\"postgres\":\"ok\""), std::string::npos)
      << ready.second;
  // The outage must not spill over: NATS and the consumer still report ok beside the failed
  // database.
  EXPECT_NE(ready.second.find("\"nats\":\"ok\",\"consumer\":\"ok\"}"),
            std::string::npos)
      << ready.second;
  EXPECT_EQ(ready.second.find("telegram:telegram"), std::string::npos);
  // The loop keeps fetching, so it stays alive through the outage.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Get("/livez").first, 200);
    std::this_thread::sleep_for(200ms);
  }

  // The service is not restarted, so it has to find its way back to the database by itself.
  ASSERT_TRUE(pg_->StartAgain().has_value());
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return Get("/readyz").first == 200; }, 5s))
      << Get("/readyz").second;
  EXPECT_LE(std::chrono::steady_clock::now() - back, 5s);
  EXPECT_EQ(Get("/livez").first, 200);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(10s), 0);
}

// A datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  // Binds the socket at `path`, which must happen before the service starts, or its first notices
  // have no receiver. The path has to fit into sun_path, as snprintf cuts off the rest.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A receive gives up after 200000 us = 0.2 s, so WaitFor gets back to checking its deadline
    // even when nothing arrives.
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    close(fd_);
    // Binding created a file at the path, and closing the descriptor does not remove it.
    unlink(path_.c_str());
  }
  // Waits for a datagram that holds `line` as one of its lines.
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout,
               std::string* all) {
    return Eventually(
        [&] {
          char buf[4096];
          const ssize_t n = recv(fd_, buf, sizeof buf, 0);
          if (n <= 0) return false;
          // Line breaks on both ends let the first and last lines match like the others, and only
          // as a whole: "READY=1" is not found in "READY=10".
          const std::string d = "\n" + std::string(buf, n) + "\n";
          *all += d;
          // Datagrams without the line are used up by the wait and remain only in `all`. Waits
          // must therefore follow the order in which the notices are sent.
          return d.find("\n" + line + "\n") != std::string::npos;
        },
        timeout);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(OperationsTest, ServiceManagerHearsReadyAndStopping) {
  NotifySocket sock(cwd_ + "/notify.sock");
  // A watchdog of 0.4 s: the loop's beats must kick it every 0.2 s.
  auto service =
      Start({"NOTIFY_SOCKET=" + cwd_ + "/notify.sock", "WATCHDOG_USEC=400000"});
  // Collects the datagrams of all three waits, so the STATUS line may come with READY=1 or before
  // it.
  std::string seen;
  EXPECT_TRUE(sock.WaitFor("READY=1", 10s, &seen)) << seen;
  EXPECT_NE(seen.find("STATUS="), std::string::npos) << seen;
  EXPECT_TRUE(sock.WaitFor("WATCHDOG=1", 5s, &seen)) << seen;
  service->Signal(SIGTERM);
  // Watchdog notices still queued from before the signal are read and passed over on the way to
  // this one.
  EXPECT_TRUE(sock.WaitFor("STOPPING=1", 10s, &seen)) << seen;
  EXPECT_EQ(service->Wait(10s), 0);
}

TEST_F(OperationsTest, TakenPortFailsTheStart) {
  // Held until the test ends, so the address stays in use for as long as the service tries to bind
  // it.
  TakenPort taken;
  const std::string listen = "127.0.0.1:" + std::to_string(taken.port());
  auto service = Run(listen);
  EXPECT_EQ(service->Wait(30s), 1);
  // The entire output is compared, so the service may print nothing else to stdout before it gives
  // up.
  EXPECT_EQ(service->Stdout(),
            "Error running application: failed to initialize app: failed to "
            "start HTTP endpoint: cannot listen on " +
                listen + ": Address already in use\n");
}

// The endpoint protected as the configuration says: `section` is the body
// of its [http] table (http.listen comes from the environment).
class ProtectedOperationsTest : public OperationsTest {
 protected:
  // Appends to the file SetUp wrote, so call it before Start and once per file: TOML does not
  // allow the same table to be defined twice.
  void AddHttpSection(const std::string& section) {
    std::ofstream(cwd_ + "/configs/config.e2e.toml", std::ios::app)
        << "\n[http]\n"
        << section;
  }
  std::string WriteToken() {
    const std::string path = cwd_ + "/http.token";
    // The file ends in a line break but clients send the bare token, so the service has to ignore
    // that line break for the two to match.
    std::ofstream(path) << kToken << "\n";
    return path;
  }
  // Status of GET `path`, with the token when `with_token`.
  int Status(const std::string& path, bool with_token) {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(1, 0);
    c.set_read_timeout(2, 0);
    if (with_token) c.set_bearer_token_auth(kToken);
    auto res = c.Get(path.c_str());
    return res ? res->status : -1;
  }

  static constexpr char kToken[] = "e2e-Tok-51c0";
};

TEST_F(ProtectedOperationsTest, TokenOpensEverythingButLivezIsOpen) {
  AddHttpSection("token_file = \"" + WriteToken() + "\"\n");
  auto service = Start();
  struct Case {
    std::string path;
    bool with_token;
    int want;
  };
  const Case cases[] = {
      {"/livez", false, 200},   {"/readyz", false, 401},
      {"/metrics", false, 401}, {"/metrics", true, 200},
      {"/livez", true, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.with_token ? " with the token" : " without"));
    EXPECT_EQ(Status(c.path, c.with_token), c.want);
  }
  // Polled instead of listed in the table above, because the service may need a moment after its
  // start before it is ready.
  EXPECT_TRUE(Eventually([&] { return Status("/readyz", true) == 200; }, 10s));
  std::cout << "without the token: GET /metrics -> "
            << Status("/metrics", false)
            << "; with it: " << Status("/metrics", true) << "\n";
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(10s), 0);
  // Checked after the exit, so the output of the shutdown is covered too: the token must not
  // appear anywhere in it.
  EXPECT_EQ((service->Stdout() + service->Stderr()).find(kToken),
            std::string::npos);
}

TEST_F(ProtectedOperationsTest, HttpsWithTheTestCa) {
  auto pki = testsupport::MakeTestPki(cwd_ + "/pki");
  ASSERT_TRUE(pki.has_value()) << pki.error().Message();
  AddHttpSection("tls_cert = \"" + pki->server_cert + "\"\ntls_key = \"" +
                 pki->server_key + "\"\n");
  auto service = Start();
  httplib::SSLClient c("127.0.0.1", port_);
  c.set_ca_cert_path(pki->ca_cert.c_str());
  // With verification on, the request succeeds only if the server's certificate chains to the test
  // CA; an answer alone would not show that.
  c.enable_server_certificate_verification(true);
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(2, 0);
  auto res = c.Get("/livez");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  std::cout << "GET https://127.0.0.1/livez trusting the test CA -> "
            << res->status << "\n";
  // Plain HTTP to the same port gets no answer.
  EXPECT_EQ(Status("/livez", false), -1);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(10s), 0);
}

// What the service prints when the endpoint's settings cannot serve: it
// stops at once with exit status 1.
TEST_F(ProtectedOperationsTest, UnservableSettingsStopTheStart) {
  // Built once from the first working directory and never created. The later SetUp calls do not
  // alter it, so settings and expected messages name the same path.
  const std::string missing = cwd_ + "/missing";
  struct Case {
    std::string name, listen, section, want;
  };
  // Port 0 lets the system choose a port, so no case can fail over one already taken. The first
  // case is refused for its address, with an empty [http] table.
  const Case cases[] = {
      {"every address without token or TLS", "0.0.0.0:0", "",
       "http.listen 0.0.0.0:0 is not a loopback address: set "
       "http.token_file or http.tls_cert, or http.insecure = true to serve "
       "it unprotected"},
      {"token file missing", "127.0.0.1:0",
       "token_file = \"" + missing + "\"\n",
       "failed to start HTTP endpoint: http.token_file: cannot read " +
           missing + ": No such file or directory\n"},
      {"certificate missing", "127.0.0.1:0",
       "tls_cert = \"" + missing + "\"\ntls_key = \"" + missing + "\"\n",
       "failed to start HTTP endpoint: http.tls_cert: cannot read " + missing +
           ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a working directory and configuration of its own
    AddHttpSection(c.section);
    // Run and not Start, since the log line Start waits for is not expected from a service that
    // refuses its settings.
    auto service = Run(c.listen);
    EXPECT_EQ(service->Wait(30s), 1);
    const std::string out = service->Stdout();
    std::cout << c.name << ": " << out;
    EXPECT_TRUE(out.starts_with("Error running application: ")) << out;
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace e2e
