#ifndef INTERNAL_INFRA_SYSTEMD_NOTIFY_H_
#define INTERNAL_INFRA_SYSTEMD_NOTIFY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace systemd {

// Sends `state` (lines such as "READY=1") to the service manager named by
// NOTIFY_SOCKET; without it nothing is sent. Never blocks for long and
// never fails the caller.
void Notify(std::string_view state);

// "READY=1" with a short status line.
void NotifyReady(std::string_view status);
// "STOPPING=1" with a short status line.
void NotifyStopping();

// Sends "WATCHDOG=1" at most every half of the watchdog interval the
// service manager asked for (WATCHDOG_USEC); disabled, and free, when it
// asked for none. Kick may be called from one thread as often as wanted.
class Watchdog {
 public:
  // Reads the interval from the environment.
  Watchdog();
  bool enabled() const { return half_interval_ns_ > 0; }
  void Kick();

 private:
  int64_t half_interval_ns_ = 0;
  int64_t last_ns_ = 0;
};

}  // namespace systemd

#endif  // INTERNAL_INFRA_SYSTEMD_NOTIFY_H_
