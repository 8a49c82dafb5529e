#ifndef INTERNAL_INFRA_POSTGRES_CONN_OP_H_
#define INTERNAL_INFRA_POSTGRES_CONN_OP_H_

// The state of one call on a connection, shared by the files that make up
// Conn. Internal to this folder.

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stop_token>

#include "internal/core/error.h"
#include "internal/core/idle_work.h"
#include "internal/infra/postgres/conn.h"

namespace postgres {
namespace connop {

// How long a cancelled statement may take to end before the connection is
// given up.
inline constexpr std::chrono::seconds kCancelGrace{10};
// Writes to an eventfd; runs in whichever thread asks to stop. `woke`, when
// set, is told that it ran.
struct Wake {
  int fd;
  std::atomic<bool>* woke = nullptr;
  void operator()() const noexcept {
    if (woke != nullptr) woke->store(true, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  }
};

inline void DrainEventFd(int fd) {
  uint64_t value;
  [[maybe_unused]] ssize_t n = read(fd, &value, sizeof value);
}

inline int MillisUntil(Clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

}  // namespace connop

// The state of one call on the connection: wakes the poll loop when the
// caller asks to stop and then cancels the running statement on the server.
class Conn::Op {
 public:
  Op(Conn& conn, std::stop_token stop) : conn_(conn), stop_(stop) {
    wake_.emplace(stop_, connop::Wake{conn.stop_fd_.get(), &woke_});
  }
  ~Op() {
    // Unregister first, so no wake-up lands after the drain. Without a
    // wake-up the eventfd is empty, and reading it would be one more system
    // call per statement for nothing.
    wake_.reset();
    if (woke_.load(std::memory_order_acquire)) {
      connop::DrainEventFd(conn_.stop_fd_.get());
    }
  }

  bool stop_requested() const { return stop_.stop_requested(); }

  // Waits until the socket is ready for `events` (or has failed).
  core::Status Wait(short events) {
    // The request is out: what this thread kept for later runs while the
    // server works on it.
    core::RunIdleWork();
    while (true) {
      pollfd fds[2] = {{PQsocket(conn_.pg_.get()), events, 0},
                       {conn_.stop_fd_.get(), POLLIN, 0}};
      const int timeout = cancel_sent_ ? connop::MillisUntil(give_up_) : -1;
      const int n = poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        conn_.broken_ = true;
        return core::Errorf(core::Code::kUnavailable, "poll failed: {}",
                            std::strerror(errno));
      }
      if (n == 0) {
        conn_.broken_ = true;
        return core::Error(core::Code::kCancelled,
                           "statement cancelled, but the server did not end "
                           "it in time");
      }
      if (fds[1].revents != 0) {
        connop::DrainEventFd(conn_.stop_fd_.get());
        if (!cancel_sent_) {
          // A failed cancel request leaves the statement running; the
          // grace period then bounds the wait.
          char errbuf[256];
          PQcancel(conn_.cancel_.get(), errbuf, sizeof errbuf);
          cancel_sent_ = true;
          give_up_ = Clock::now() + connop::kCancelGrace;
        }
      }
      if (fds[0].revents != 0) return core::Ok();
    }
  }

 private:
  Conn& conn_;
  std::stop_token stop_;
  std::atomic<bool> woke_{false};
  std::optional<std::stop_callback<connop::Wake>> wake_;
  bool cancel_sent_ = false;
  Clock::time_point give_up_;
};

}  // namespace postgres

#endif  // INTERNAL_INFRA_POSTGRES_CONN_OP_H_
