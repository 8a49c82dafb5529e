#include "internal/infra/http/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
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
  EXPECT_LT(slowest, 1s);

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
