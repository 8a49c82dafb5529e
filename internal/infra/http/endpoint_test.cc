#include "internal/infra/http/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/infra/http/descriptors.h"
#include "tests/support/loopback.h"
#include "tests/support/servers.h"
#include "tests/support/test_pki.h"

namespace httpd {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Everything the server sends on `fd` until it closes, or until `wait`.
std::string ReadAll(int fd, std::chrono::milliseconds wait) {
  std::string got;
  const auto until = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - Clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Sends `request` on a new connection and returns the whole answer ("" when
// none came within `wait`).
std::string Ask(int port, const std::string& request,
                std::chrono::milliseconds wait = 2000ms) {
  const int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) return "";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got = ReadAll(fd, wait);
  ::close(fd);
  return got;
}

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

Routes TestRoutes() {
  Routes r;
  r.livez = [] { return Response{200, "text/plain; charset=utf-8", "ok\n"}; };
  r.readyz = [] {
    return Response{503, "application/json", "{\"postgres\":\"down\"}\n"};
  };
  return r;
}

std::unique_ptr<Endpoint> StartOrDie(Limits limits = {}) {
  auto e = Endpoint::Start("127.0.0.1:0", TestRoutes(), limits);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Message());
  return e ? std::move(*e) : nullptr;
}

TEST(EndpointTest, Answers) {
  auto e = StartOrDie();
  ASSERT_NE(e, nullptr);
  struct Case {
    std::string name, request, want_start, want_in;
  };
  const Case cases[] = {
      {"livez", Get("/livez"), "HTTP/1.1 200 OK\r\n", "\r\n\r\nok\n"},
      {"query ignored", Get("/livez?verbose=1"), "HTTP/1.1 200 OK\r\n",
       "Content-Length: 3\r\n"},
      {"readyz status and type", Get("/readyz"),
       "HTTP/1.1 503 Service Unavailable\r\n",
       "Content-Type: application/json\r\n"},
      {"route without handler", Get("/metrics"), "HTTP/1.1 404 ", ""},
      {"unknown path", Get("/other"), "HTTP/1.1 404 ", ""},
      {"flights without handler", Get("/flights/x"), "HTTP/1.1 404 ", ""},
      {"other method", "POST /livez HTTP/1.1\r\n\r\n", "HTTP/1.1 405 ",
       "Allow: GET, HEAD\r\n"},
      {"head has no body", "HEAD /livez HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK",
       "Content-Length: 3\r\nConnection: close\r\n\r\n"},
      {"garbage", "hello\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"head too large", "GET /livez HTTP/1.1\r\nX: " + std::string(9000, 'a'),
       "HTTP/1.1 431 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Ask(e->port(), c.request);
    EXPECT_TRUE(got.starts_with(c.want_start)) << got;
    EXPECT_NE(got.find(c.want_in), std::string::npos) << got;
    if (c.name == "head has no body") {
      EXPECT_TRUE(got.ends_with("\r\n\r\n"));
    }
  }
}

// The flights handler takes /flights and the paths below it, with the
// query as sent; nothing else reaches it.
TEST(EndpointTest, FlightsGetsPathAndQuery) {
  Routes routes = TestRoutes();
  routes.flights = [](std::string_view path, std::string_view query) {
    return Response{200, "text/plain; charset=utf-8",
                    std::string(path) + "|" + std::string(query)};
  };
  auto e = Endpoint::Start("127.0.0.1:0", std::move(routes));
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  struct Case {
    std::string name, path, want_start, want_body;
  };
  const Case cases[] = {
      {"by aircraft id", "/flights?acid=BAW123", "HTTP/1.1 200 ",
       "/flights|acid=BAW123"},
      {"by id", "/flights/7d3c", "HTTP/1.1 200 ", "/flights/7d3c|"},
      {"query kept as sent", "/flights?acid=a%20b&x", "HTTP/1.1 200 ",
       "/flights|acid=a%20b&x"},
      {"a longer name is another path", "/flightsx", "HTTP/1.1 404 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Ask((*e)->port(), Get(c.path));
    EXPECT_TRUE(got.starts_with(c.want_start)) << got;
    if (!c.want_body.empty()) {
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.want_body)) << got;
    }
  }
}

TEST(EndpointTest, BadAddresses) {
  for (const char* listen : {"nocolon", ":80", "127.0.0.1:99999", "[::1:80"}) {
    SCOPED_TRACE(listen);
    auto e = Endpoint::Start(listen, TestRoutes());
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().Is(core::Code::kInvalidArgument));
  }
  auto first = StartOrDie();
  ASSERT_NE(first, nullptr);
  auto taken =
      Endpoint::Start(fmt::format("127.0.0.1:{}", first->port()), TestRoutes());
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().Is(core::Code::kUnavailable));
}

// Asks /livez `n` times, `gap` apart, and returns the slowest answer; a
// missing or wrong answer fails the test.
Clock::duration SlowestLivez(int port, int n, std::chrono::milliseconds gap) {
  Clock::duration slowest{};
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    const std::string got = Ask(port, Get("/livez"));
    slowest = std::max(slowest, Clock::now() - t);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK"))
        << "ask " << i << ": " << got;
    std::this_thread::sleep_for(gap);
  }
  return slowest;
}

double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Clients that trickle their request head a line at a time hold their
// connections, but neither starve other clients nor stay past the read
// time-out.
TEST(EndpointTest, SlowHeaderClientsNeitherStarveNorStay) {
  Limits limits;
  limits.read_timeout = 1500ms;
  auto e = StartOrDie(limits);
  ASSERT_NE(e, nullptr);
  constexpr int kSlow = 8;
  std::atomic<int> closed_by_server{0};
  std::vector<std::jthread> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([&, port = e->port()] {
      const int fd = testsupport::ConnectLoopback(port);
      if (fd < 0) return;
      const std::string line = "GET /livez HTTP/1.1\r\n";
      (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      // One header line every 400 ms for at most 4 s: the server must hang
      // up long before the head would be complete.
      for (int n = 0; n < 10; ++n) {
        const std::string h = "X-Slow: " + std::to_string(n) + "\r\n";
        if (::send(fd, h.data(), h.size(), MSG_NOSIGNAL) < 0) {
          ++closed_by_server;
          break;
        }
        pollfd p{fd, POLLIN, 0};
        char c;
        if (::poll(&p, 1, 400) == 1 && ::recv(fd, &c, 1, 0) <= 0) {
          ++closed_by_server;
          break;
        }
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(100ms);
  const auto slowest = SlowestLivez(e->port(), 20, 50ms);
  std::cout << "livez with " << kSlow << " slow-header clients: slowest "
            << Millis(slowest) << " ms\n";
  EXPECT_LT(slowest, 1s);
  slow.clear();
  EXPECT_EQ(closed_by_server.load(), kSlow);
}

// A flood of connections that never send anything: the endpoint holds at
// most max_connections of them, sheds the oldest for new clients, and
// answers /livez all along.
TEST(EndpointTest, IdleConnectionFloodIsBoundedAndDoesNotStarve) {
  constexpr int kIdle = 2000;
  if (RaiseOpenFileLimit() < kIdle + 512) {
    GTEST_SKIP() << "the descriptor limit is below " << kIdle + 512;
  }
  auto e = StartOrDie();
  ASSERT_NE(e, nullptr);
  std::vector<int> idle;
  std::atomic<bool> flooding{true};
  std::jthread flood([&] {
    for (int i = 0; i < kIdle; ++i) {
      const int fd = testsupport::ConnectLoopback(e->port());
      if (fd >= 0) idle.push_back(fd);
    }
    flooding = false;
  });
  Clock::duration slowest{};
  int asked = 0;
  while (flooding || asked < 10) {
    slowest = std::max(slowest, SlowestLivez(e->port(), 1, 10ms));
    ++asked;
  }
  flood.join();
  std::cout << "livez during " << kIdle << " idle connections (" << asked
            << " asks): slowest " << Millis(slowest) << " ms\n";
  // Starved, an ask would wait for the read time-out (5 s); the flood itself
  // slows the accept loop on a loaded machine, so the bound is generous.
  EXPECT_LT(slowest, 3s);

  // Every connection the server hung up on reads as closed; the rest are
  // the ones it still holds.
  std::this_thread::sleep_for(200ms);
  int open = 0;
  for (const int fd : idle) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) ++open;
    ::close(fd);
  }
  EXPECT_LE(open, 64);
  EXPECT_GT(idle.size(), 1000u);
}

// With no descriptors to spare the endpoint accepts nothing: the client
// waits in the listen queue, unanswered.
TEST(EndpointTest, AcceptsNothingWithoutTheReserve) {
  Limits limits;
  limits.descriptor_reserve = OpenFileLimit();
  auto e = StartOrDie(limits);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Ask(e->port(), Get("/livez"), 500ms), "");
}

constexpr char kToken[] = "Tok-7f3a9c";

Routes RoutesWithMetrics() {
  Routes r = TestRoutes();
  r.metrics = [] {
    return Response{200, "text/plain; charset=utf-8", "telegram_up 1\n"};
  };
  return r;
}

std::string GetWith(const std::string& path, const std::string& headers) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

// With a token set, only /livez is open; whatever else a client asks
// without the right token is refused alike, and no answer tells anything
// of the token.
TEST(EndpointTokenTest, OnlyTheTokenOpensAnythingButLivez) {
  Access access;
  access.token = kToken;
  auto e = Endpoint::Start("127.0.0.1:0", RoutesWithMetrics(), {}, access);
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  const std::string bearer = std::string("Authorization: Bearer ") + kToken;
  struct Case {
    std::string name, request, want_start, want_in;
  };
  const std::string kRefused = "HTTP/1.1 401 Unauthorized\r\n";
  const std::string kChallenge = "WWW-Authenticate: Bearer\r\n";
  const Case cases[] = {
      {"no token", Get("/metrics"), kRefused, kChallenge},
      {"wrong token",
       GetWith("/metrics", "Authorization: Bearer Tok-7f3a9d\r\n"), kRefused,
       kChallenge},
      {"shorter token", GetWith("/metrics", "Authorization: Bearer Tok\r\n"),
       kRefused, kChallenge},
      {"longer token",
       GetWith("/metrics", bearer + std::string(1000, 'x') + "\r\n"), kRefused,
       kChallenge},
      {"the token in another scheme",
       GetWith("/metrics",
               std::string("Authorization: Basic ") + kToken + "\r\n"),
       kRefused, kChallenge},
      {"unknown path without token", Get("/other"), kRefused, kChallenge},
      {"other method without token", "POST /metrics HTTP/1.1\r\n\r\n", kRefused,
       kChallenge},
      {"head without token", "HEAD /readyz HTTP/1.1\r\n\r\n", kRefused,
       "Content-Length: 13\r\n"},
      {"livez is open", Get("/livez"), "HTTP/1.1 200 OK\r\n", "\r\n\r\nok\n"},
      {"metrics with the token", GetWith("/metrics", bearer + "\r\n"),
       "HTTP/1.1 200 OK\r\n", "\r\n\r\ntelegram_up 1\n"},
      {"readyz with the token", GetWith("/readyz", bearer + "\r\n"),
       "HTTP/1.1 503 ", "{\"postgres\":\"down\"}"},
      {"unknown path with the token", GetWith("/other", bearer + "\r\n"),
       "HTTP/1.1 404 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Ask((*e)->port(), c.request);
    EXPECT_TRUE(got.starts_with(c.want_start)) << got;
    EXPECT_NE(got.find(c.want_in), std::string::npos) << got;
    EXPECT_EQ(got.find("Tok-"), std::string::npos) << got;
    if (c.want_start == kRefused && c.request.starts_with("GET")) {
      EXPECT_TRUE(got.ends_with("\r\n\r\nunauthorized\n")) << got;
    }
  }
}

// A private CA, a server certificate for 127.0.0.1 and the files that are
// wrong, made once for the suite.
class EndpointTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = testsupport::MakeTestPki(testsupport::TempDir());
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    pki_ = new testsupport::TestPki(std::move(*made));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(pki_, nullptr); }

  static std::unique_ptr<Endpoint> StartTls(Limits limits = {},
                                            std::string token = "") {
    Access access;
    access.token = std::move(token);
    access.tls_cert_file = pki_->server_cert;
    access.tls_key_file = pki_->server_key;
    auto e =
        Endpoint::Start("127.0.0.1:0", RoutesWithMetrics(), limits, access);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Message());
    return e ? std::move(*e) : nullptr;
  }

  // Status of GET `path` over HTTPS by a client that trusts `ca`; -1 when
  // no answer came (refused certificate, closed connection).
  static int HttpsGet(int port, const std::string& path, const std::string& ca,
                      const std::string& token = "") {
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(ca.c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(2, 0);
    if (!token.empty()) client.set_bearer_token_auth(token.c_str());
    auto res = client.Get(path.c_str());
    return res ? res->status : -1;
  }

  static testsupport::TestPki* pki_;
};

testsupport::TestPki* EndpointTlsTest::pki_ = nullptr;

TEST_F(EndpointTlsTest, ClientThatTrustsTheCaIsAnswered) {
  auto e = StartTls({}, kToken);
  ASSERT_NE(e, nullptr);
  struct Case {
    std::string name, path, ca, token;
    int want;
  };
  const Case cases[] = {
      {"livez", "/livez", pki_->ca_cert, "", 200},
      {"metrics with the token", "/metrics", pki_->ca_cert, kToken, 200},
      {"metrics without the token", "/metrics", pki_->ca_cert, "", 401},
      {"a client trusting another CA", "/livez", pki_->other_ca_cert, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HttpsGet(e->port(), c.path, c.ca, c.token), c.want);
  }
  // The endpoint serves on after the refused client.
  EXPECT_EQ(HttpsGet(e->port(), "/livez", pki_->ca_cert), 200);
}

// Plain HTTP to the HTTPS port is hung up on, neither answered nor left
// waiting, and the endpoint serves on.
TEST_F(EndpointTlsTest, PlainHttpIsClosed) {
  auto e = StartTls();
  ASSERT_NE(e, nullptr);
  const auto t = Clock::now();
  const std::string got = Ask(e->port(), Get("/livez"), 5000ms);
  EXPECT_FALSE(got.starts_with("HTTP/")) << got;
  EXPECT_LT(Clock::now() - t, 3s);
  EXPECT_EQ(HttpsGet(e->port(), "/livez", pki_->ca_cert), 200);
}

// Clients that open a connection and stop in the middle of their hello
// hold up no other client, and are closed at the read time-out.
TEST_F(EndpointTlsTest, StalledHandshakesNeitherStarveNorStay) {
  Limits limits;
  limits.read_timeout = 1500ms;
  auto e = StartTls(limits);
  ASSERT_NE(e, nullptr);
  constexpr int kStalled = 8;
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    const int fd = testsupport::ConnectLoopback(e->port());
    ASSERT_GE(fd, 0);
    // A record header announcing a hello of 512 bytes, and only 3 of them.
    const unsigned char partial[] = {0x16, 0x03, 0x01, 0x02,
                                     0x00, 0x01, 0x00, 0x01};
    (void)!::send(fd, partial, sizeof partial, MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  Clock::duration slowest{};
  for (int i = 0; i < 10; ++i) {
    const auto t = Clock::now();
    EXPECT_EQ(HttpsGet(e->port(), "/livez", pki_->ca_cert), 200) << i;
    slowest = std::max(slowest, Clock::now() - t);
  }
  std::cout << "livez over HTTPS with " << kStalled
            << " stalled handshakes: slowest " << Millis(slowest) << " ms\n";
  EXPECT_LT(slowest, 1s);
  int closed = 0;
  for (const int fd : stalled) {
    // Closed by the server within the time-out, well before 5 s.
    if (ReadAll(fd, 5000ms).empty()) {
      char c;
      if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++closed;
    }
    ::close(fd);
  }
  EXPECT_EQ(closed, kStalled);
}

TEST_F(EndpointTlsTest, UnusableFilesAreStartErrorsNamingTheKey) {
  const std::string missing = pki_->dir + "/missing.pem";
  struct Case {
    std::string name, cert, key, want;
  };
  const Case cases[] = {
      {"no certificate file", missing, pki_->server_key,
       "http.tls_cert: cannot read " + missing + ": No such file or directory"},
      {"a key for a certificate", pki_->server_key, pki_->server_key,
       "http.tls_cert " + pki_->server_key + " holds no certificate: "},
      {"no key file", pki_->server_cert, missing,
       "http.tls_key: cannot read " + missing + ": No such file or directory"},
      {"a certificate for a key", pki_->server_cert, pki_->server_cert,
       "http.tls_key " + pki_->server_cert + " holds no private key: "},
      {"the key of another certificate", pki_->server_cert,
       pki_->wrong_name_key,
       "http.tls_key " + pki_->wrong_name_key +
           " does not match http.tls_cert " + pki_->server_cert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Access access;
    access.tls_cert_file = c.cert;
    access.tls_key_file = c.key;
    auto e = Endpoint::Start("127.0.0.1:0", TestRoutes(), {}, access);
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().Is(core::Code::kInvalidArgument));
    EXPECT_TRUE(e.error().Message().starts_with(c.want)) << e.error().Message();
  }
}

TEST(RoomToAcceptTest, Table) {
  struct Case {
    const char* name;
    uint64_t limit, open, reserve;
    bool want;
  };
  const Case cases[] = {
      {"plenty", 1024, 100, 256, true},
      {"the last one that leaves the reserve", 1024, 767, 256, true},
      {"would cut into the reserve", 1024, 768, 256, false},
      {"at the limit", 1024, 1024, 256, false},
      {"no reserve", 1024, 1023, 0, true},
      {"reserve above the limit", 100, 0, 256, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoomToAccept(c.limit, c.open, c.reserve), c.want);
  }
}

TEST(DescriptorsTest, CountFollowsOpenAndClose) {
  const size_t before = OpenDescriptorCount();
  const int fd = ::dup(0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(OpenDescriptorCount(), before + 1);
  ::close(fd);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace httpd
