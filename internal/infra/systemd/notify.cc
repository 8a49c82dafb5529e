/*
 * Sends state lines to the service manager through sd_notify, and spaces out the watchdog's
 * messages with a steady clock.
 */
#include "internal/infra/systemd/notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace systemd {
namespace {

int64_t NowNs() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

}  // namespace

void Notify(std::string_view state) {
  // sd_notify needs a terminated string, which a string_view does not promise.
  const std::string text(state);
  // Keep NOTIFY_SOCKET in the environment: the watchdog and the stop
  // notice need it later.
  (void)sd_notify(0, text.c_str());
}

void NotifyReady(std::string_view status) {
  Notify("READY=1\nSTATUS=" + std::string(status));
}

void NotifyStopping() { Notify("STOPPING=1\nSTATUS=Shutting down"); }

Watchdog::Watchdog() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    // Microseconds to nanoseconds, then halved: 30000000 becomes 15000000000, a message every 15 s
    // at most.
    half_interval_ns_ = static_cast<int64_t>(usec) * 1000 / 2;
  }
}

void Watchdog::Kick() {
  if (half_interval_ns_ <= 0) return;
  const int64_t now = NowNs();
  // Zero means nothing was sent yet, so the first kick goes out at once.
  if (last_ns_ != 0 && now - last_ns_ < half_interval_ns_) return;
  last_ns_ = now;
  Notify("WATCHDOG=1");
}

}  // namespace systemd
