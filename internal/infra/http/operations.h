#ifndef INTERNAL_INFRA_HTTP_OPERATIONS_H_
#define INTERNAL_INFRA_HTTP_OPERATIONS_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/core/error.h"
#include "internal/infra/config/config.h"
#include "internal/infra/http/endpoint.h"
#include "internal/infra/nats/jetstream.h"
#include "internal/infra/postgres/db.h"
#include "internal/infra/systemd/notify.h"
#include "internal/metrics/loop_observer.h"
#include "internal/metrics/registry.h"
#include "internal/metrics/telegram_metrics.h"

namespace httpd {

// What operators see of the running service: the metrics, the consumer
// loop's heartbeat and the service manager's notices, and, when http.listen
// is set, the endpoint with /livez, /readyz and /metrics and the background
// monitor that feeds readiness. /readyz answers 503 while the database has
// not answered a ping for 2 s, NATS is not connected, or the consumer is not
// ready (see ConsumerReadiness).
class Operations {
 public:
  // `stall_limit`: how long the consumer loop may go without a beat before
  // /livez fails. Raises the process's soft limit on open descriptors to
  // its hard limit (see RaiseOpenFileLimit).
  explicit Operations(std::chrono::nanoseconds stall_limit);
  ~Operations();
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  metrics::Registry& registry() { return registry_; }
  metrics::TelegramMetrics& telegrams() { return telegrams_; }
  // The consumer's observer: counts, beats (and kicks the watchdog) and
  // sends READY=1 once the consumer is bound.
  metrics::LoopObserver& observer() { return observer_; }

  // When cfg.HTTP.Listen is set: starts the monitor (a database ping every
  // half second and the consumer's counts every 5 s, each on a thread of
  // its own so that neither outage delays the other) and the endpoint,
  // asking for the token of cfg.HTTP.TokenFile and speaking HTTPS with
  // cfg.HTTP.TLSCert and TLSKey when they are set. Errors: "failed to start
  // HTTP endpoint: %w", with the errors of ReadTokenFile, Endpoint::Start
  // and TlsServer::Load (kInvalidArgument for an unusable file). Call at
  // most once; `db` and `js` must outlive this object.
  core::Status Serve(const config::Config& cfg, postgres::DB& db,
                     nats::JetStream& js);
  // Stops the endpoint and the monitor; call before `db` or `js` go.
  void StopServing();

 private:
  struct Checks {
    std::string postgres, nats, consumer;  // empty: ok
  };
  Checks Check() const;
  Response Livez() const;
  Response Readyz() const;
  void Ping(std::stop_token stop);
  void Count(std::stop_token stop, const config::Config& cfg);

  const std::chrono::nanoseconds stall_limit_;
  metrics::Registry registry_;
  metrics::TelegramMetrics telegrams_;
  metrics::Heartbeat heartbeat_;
  systemd::Watchdog watchdog_;
  metrics::LoopObserver observer_;

  postgres::DB* db_ = nullptr;
  nats::JetStream* js_ = nullptr;
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point postgres_ok_at_;  // never: epoch
  std::string postgres_error_;

  std::jthread pinger_;
  std::jthread counter_;
  std::unique_ptr<Endpoint> endpoint_;  // last: stopped first
};

}  // namespace httpd

#endif  // INTERNAL_INFRA_HTTP_OPERATIONS_H_
