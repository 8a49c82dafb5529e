/*
 * Runs a small HTTP server on one thread around an epoll set. Start opens the listening socket,
 * the epoll set and an eventfd, then a new thread enters Run. Run passes each event to Accept or
 * Serve; Serve completes any TLS handshake, after which Read gathers the request head and Write
 * sends the answer and closes. Connections sit in a map keyed by descriptor that only the serving
 * thread uses while it runs, and each carries a deadline that Run enforces. Stop is the call made
 * from another thread.
 */
#include "internal/infra/http/endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "internal/infra/http/bearer.h"
#include "internal/infra/http/connection.h"
#include "internal/infra/http/descriptors.h"
#include "internal/infra/http/tls_server.h"

namespace httpd {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A request head longer than this is refused: probes and scrapes send a few
// hundred bytes.
constexpr size_t kMaxRequestHead = 8192;
// Accepts in one turn of the loop, so that a flood of connections cannot
// keep the loop from answering the ones it holds.
constexpr int kAcceptsPerTurn = 32;
// When descriptors are short, how long new clients wait in the listen queue
// before the endpoint looks again.
constexpr auto kNoRoomPause = 100ms;

// Splits at the last colon, so that the colons of an IPv6 host stay in the host: "[::1]:80" gives
// "::1" and 80. An empty host, as in ":80", is refused.
core::Result<std::pair<std::string, int>> SplitAddress(std::string_view text) {
  auto invalid = [&] {
    return core::Errorf(core::Code::kInvalidArgument, "invalid address \"{}\"",
                        text);
  };
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return invalid();
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return invalid();
    host = host.substr(1, host.size() - 2);
  }
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(),
                                   port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is not a digit, so the end is checked too: "80x"
  // is refused, as are an empty port and 99999.
  if (ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return invalid();
  }
  return std::make_pair(std::string(host), port);
}

}  // namespace

// Start fills in the descriptors one by one; -1 marks one not opened yet, so the destructor can
// clean up after a Start that failed halfway.
struct Endpoint::Server {
  Server(Routes r, Limits l, std::string_view token,
         std::unique_ptr<TlsServer> t)
      : routes(std::move(r)), limits(l), tls(std::move(t)) {
    if (!token.empty()) bearer.emplace(token);
  }
  // The serving thread must have ended, or never started, before this runs, as it closes the
  // descriptors that Run uses.
  ~Server() {
    for (auto& [fd, c] : conns) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (listen_fd >= 0) ::close(listen_fd);
  }

  void Run();
  // The flag alone would not end an epoll_wait in progress, which may have no time-out; the write
  // to the eventfd wakes it.
  void Stop() {
    stop.store(true);
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  const Routes routes;
  const Limits limits;
  // Stays empty when no token is configured, and Answer then gets a null pointer and asks for
  // none.
  std::optional<BearerCheck> bearer;
  const std::unique_ptr<TlsServer> tls;  // null: plain HTTP
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;

 private:
  void Accept();
  void PauseAccepting();
  bool MakeRoom();
  void Serve(int fd, Connection& c);
  void Read(int fd, Connection& c);
  void Write(int fd, Connection& c);
  void Watch(int fd, Connection& c, Io want);
  void Close(int fd);
  int WaitMillis() const;

  std::atomic<bool> stop{false};
  // Declared after `tls`, so the sessions held here are destroyed before the TlsServer that made
  // them.
  std::map<int, Connection> conns;
  uint64_t accepted = 0;
  // Whether listen_fd is in the epoll set; `resume_at` has a meaning only while this is false.
  bool accepting = true;
  Clock::time_point resume_at;
};

// Finds the earliest of the connection deadlines and the end of an accept pause; -1 lets
// epoll_wait sleep until an event.
int Endpoint::Server::WaitMillis() const {
  std::optional<Clock::time_point> next;
  if (!accepting) next = resume_at;
  for (const auto& [fd, c] : conns) {
    if (!next || c.deadline < *next) next = c.deadline;
  }
  if (!next) return -1;
  // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until the
  // deadline. One already past gives 0.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

void Endpoint::Server::Run() {
  epoll_event events[64];
  while (!stop.load()) {
    const int n = ::epoll_wait(epoll_fd, events, 64, WaitMillis());
    // After an interrupting signal n is -1, so the event loop below is skipped but the deadlines
    // are still checked.
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      // The eventfd is never read, as this wake-up ends the loop for good.
      if (fd == wake_fd) return;
      if (fd == listen_fd) {
        Accept();
        continue;
      }
      auto it = conns.find(fd);
      // An earlier event of this batch may have closed the connection, for instance when Accept
      // made room for a new one.
      if (it == conns.end()) continue;
      Serve(fd, it->second);
    }
    const auto now = Clock::now();
    for (auto it = conns.begin(); it != conns.end();) {
      const int fd = it->first;
      // Steps on first, because Close erases the entry and would leave the iterator invalid.
      ++it;
      if (conns.at(fd).deadline <= now) Close(fd);
    }
    // Clients that queued during the pause are reported once the socket is back in the set. If
    // adding it fails, the pause is extended by another 100 ms.
    if (!accepting && now >= resume_at) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = listen_fd;
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev) == 0) {
        accepting = true;
      } else {
        resume_at = now + kNoRoomPause;
      }
    }
  }
}

// The listening socket leaves the epoll set because it stays readable while clients queue; left
// in, it would wake the loop again and again. Run puts it back after `resume_at`.
void Endpoint::Server::PauseAccepting() {
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
  accepting = false;
  resume_at = Clock::now() + kNoRoomPause;
}

bool Endpoint::Server::MakeRoom() {
  // The oldest connection still waiting for its request gives way; one
  // whose bytes have come but are not read yet (a probe accepted in the
  // same turn as a flood of idle connections) only when every waiting
  // one has some.
  int oldest = -1;
  int oldest_unread = -1;
  uint64_t order = UINT64_MAX;
  uint64_t order_unread = UINT64_MAX;
  for (const auto& [fd, c] : conns) {
    // A connection being answered is never given up for a new one.
    if (c.answering) continue;
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
      if (c.order < order_unread) {
        oldest_unread = fd;
        order_unread = c.order;
      }
    } else if (c.order < order) {
      oldest = fd;
      order = c.order;
    }
  }
  // With connection 3 holding unread bytes and 5 and 7 idle, 5 is closed although 3 is older; 3
  // would go only if 5 and 7 had bytes too.
  if (oldest < 0) oldest = oldest_unread;
  if (oldest < 0) return false;
  Close(oldest);
  return true;
}

void Endpoint::Server::Accept() {
  // Limit and count are read once per turn, since counting lists a directory; `open` is then kept
  // up to date by hand. Connections closed during the turn are not subtracted, so they can only
  // make the loop pause earlier.
  const uint64_t limit = OpenFileLimit();
  const size_t counted = OpenDescriptorCount();
  if (counted == SIZE_MAX) {
    PauseAccepting();
    return;
  }
  uint64_t open = counted;
  // Clients left over after the last pass are not lost: epoll reports the listening socket again
  // on the next wait.
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    if (!RoomToAccept(limit, open, limits.descriptor_reserve)) {
      PauseAccepting();
      return;
    }
    const int fd =
        ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory all the same: let the clients wait.
      PauseAccepting();
      return;
    }
    // MakeRoom fails only when every connection held is being answered; the new client is then
    // closed unanswered.
    if (conns.size() >= limits.max_connections && !MakeRoom()) {
      ::close(fd);
      continue;
    }
    std::unique_ptr<TlsSession> session;
    if (tls) {
      session = tls->NewSession(fd);
      if (!session) {
        ::close(fd);
        continue;
      }
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      continue;
    }
    ++open;
    Connection& c = conns[fd];
    c.order = accepted++;
    // The handshake counts as part of reading the request.
    c.deadline = Clock::now() + limits.read_timeout;
    c.events = ev.events;
    c.tls = std::move(session);
    // The request (or the client's hello) is often there already.
    Serve(fd, c);
  }
}

// Skips the system call when the wanted events are already set. `c.events` must therefore mirror
// what epoll holds.
void Endpoint::Server::Watch(int fd, Connection& c, Io want) {
  const uint32_t events =
      want == Io::kWantWrite ? EPOLLOUT : EPOLLIN | EPOLLRDHUP;
  if (events == c.events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
  c.events = events;
}

// Takes the connection as far as its socket allows, whatever the socket is
// ready for: TLS may need to write while reading a request and to read
// while writing an answer.
void Endpoint::Server::Serve(int fd, Connection& c) {
  if (c.tls && !c.handshaken) {
    const Io step = FromTls(c.tls->Handshake());
    if (step == Io::kEnd) {
      Close(fd);
      return;
    }
    if (step != Io::kMoved) {
      Watch(fd, c, step);
      return;
    }
    // Goes straight on to reading, as the request may have arrived along with the last handshake
    // bytes and no further event would announce it.
    c.handshaken = true;
  }
  if (c.answering) {
    Write(fd, c);
  } else {
    Read(fd, c);
  }
}

// Reads until the socket has no more, the client ends or the head grows too long, then either
// waits on or answers. The connection may be closed on return, so callers must not use `c`
// afterwards.
void Endpoint::Server::Read(int fd, Connection& c) {
  char buf[4096];
  Io wait = Io::kWantRead;
  for (;;) {
    size_t got = 0;
    const Io step = Receive(fd, c, buf, sizeof buf, &got);
    if (step == Io::kMoved) {
      c.in.append(buf, got);
      if (c.in.size() > kMaxRequestHead) break;
      continue;
    }
    if (step != Io::kEnd) {
      wait = step;
      break;
    }
    // The client went away (or failed) before its request was complete.
    if (c.in.find("\r\n\r\n") == std::string::npos) {
      Close(fd);
      return;
    }
    break;
  }
  const size_t end = c.in.find("\r\n\r\n");
  // 8192 bytes without a blank line keep waiting; one more gives 431.
  if (end == std::string::npos && c.in.size() <= kMaxRequestHead) {
    Watch(fd, c, wait);
    return;
  }
  c.out = end == std::string::npos
              ? Serialize(Plain(431, "request head too large"), false)
              : Answer(std::string_view(c.in).substr(0, end), routes,
                       bearer ? &*bearer : nullptr);
  // Cleared only after Answer has returned, as Answer works on a view into this buffer.
  c.in.clear();
  c.answering = true;
  // The answer gets its own time allowance, whatever the reading used up.
  c.deadline = Clock::now() + limits.write_timeout;
  Watch(fd, c, Io::kWantWrite);
  // Tried at once instead of waiting for an event; an answer that the socket takes whole is
  // finished in this call.
  Write(fd, c);
}

// Resumes at `c.sent`, so an answer may go out over several events: with 300 of 1000 bytes sent,
// the next call starts at byte 300. Unless it has to wait for the socket, it ends by closing the
// connection.
void Endpoint::Server::Write(int fd, Connection& c) {
  while (c.sent < c.out.size()) {
    size_t sent = 0;
    const Io step = Send(fd, c, std::string_view(c.out).substr(c.sent), &sent);
    if (step == Io::kMoved) {
      c.sent += sent;
      continue;
    }
    if (step != Io::kEnd) {
      Watch(fd, c, step);
      return;
    }
    break;
  }
  // The TLS session is closed in form only when the whole answer went out, not after a failed
  // send.
  if (c.tls && c.sent == c.out.size()) c.tls->Close();
  Close(fd);
}

// Erasing destroys the Connection, so any reference to it is dead once this returns.
void Endpoint::Server::Close(int fd) {
  conns.erase(fd);
  ::close(fd);  // also takes it out of the epoll set
}

Endpoint::Endpoint(std::unique_ptr<Server> server, int port)
    : server_(std::move(server)), port_(port) {
  // Captures the Server's own address, which stays the same when the unique_ptr is moved; the
  // destructor joins the thread before the Server is freed.
  thread_ = std::thread([s = server_.get()] { s->Run(); });
}

Endpoint::~Endpoint() {
  server_->Stop();
  if (thread_.joinable()) thread_.join();
}

core::Result<std::unique_ptr<Endpoint>> Endpoint::Start(std::string_view listen,
                                                        Routes routes,
                                                        Limits limits,
                                                        Access access) {
  auto address = SplitAddress(listen);
  if (!address) return address.error();
  std::unique_ptr<TlsServer> tls;
  // One file named without the other still goes to Load, so a half-made TLS setting does not
  // silently become plain HTTP.
  if (!access.tls_cert_file.empty() || !access.tls_key_file.empty()) {
    auto loaded = TlsServer::Load(access.tls_cert_file, access.tls_key_file);
    if (!loaded) return std::move(loaded).error();
    tls = std::move(*loaded);
  }
  auto fail = [&](int err) {
    return core::Errorf(core::Code::kUnavailable, "cannot listen on {}: {}",
                        listen, std::strerror(err));
  };
  auto server = std::make_unique<Server>(std::move(routes), limits,
                                         access.token, std::move(tls));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(address->second);
  const std::string& host = address->first;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                   port_text.c_str(), &hints, &found);
      rc != 0) {
    return core::Errorf(core::Code::kUnavailable, "cannot listen on {}: {}",
                        listen, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found,
                                                             ::freeaddrinfo);
  // The error reported if no address yields a socket; each failed attempt replaces it, so the last
  // one is told.
  int err = EADDRNOTAVAIL;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                 ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
        ::listen(fd, SOMAXCONN) == 0) {
      server->listen_fd = fd;
      break;
    }
    // Saved before close, which may change errno.
    err = errno;
    ::close(fd);
  }
  if (server->listen_fd < 0) return fail(err);

  // Asks the kernel for the port actually bound, which differs from the one requested when that
  // was 0.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(server->listen_fd, reinterpret_cast<sockaddr*>(&bound),
                    &len) != 0) {
    return fail(errno);
  }
  const int port =
      ntohs(bound.ss_family == AF_INET6
                ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  server->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (server->epoll_fd < 0) return fail(errno);
  server->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (server->wake_fd < 0) return fail(errno);
  for (const int fd : {server->listen_fd, server->wake_fd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(server->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      return fail(errno);
    }
  }
  // The thread starts only here, with everything set up; clients that connected since listen are
  // waiting in the queue.
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(server), port));
}

}  // namespace httpd
