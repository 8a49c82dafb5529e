#ifndef INTERNAL_INFRA_HTTP_OPERATIONS_H_
#define INTERNAL_INFRA_HTTP_OPERATIONS_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// The look-ups of /flights, answered from the stored flights. Each returns
// flight JSON as published (the replay's members, flight_id, version).
struct FlightLookups {
  // The flight of `flight_id`; nullopt when none has it.
  std::function<core::Result<std::optional<std::string>>(
      std::stop_token stop, std::string_view flight_id)>
      by_id;
  // The latest flights of aircraft id `acid`, newest first, a bounded page.
  std::function<core::Result<std::vector<std::string>>(std::stop_token stop,
                                                       std::string_view acid)>
      by_acid;
};

// Answers GET /flights?acid=X (200, a JSON array) and GET
// /flights/FLIGHT_ID (200, the flight's JSON; 404 when no flight has it);
// 400 for a request that names neither, or an aircraft id that is not 1 to
// 7 letters and digits. The endpoint serves every client from one thread,
// so a look-up never runs there: it runs on a worker thread of this object,
// and the serving thread waits for its answer at most `wait` (the
// look-ups' own statement time-out bounds the database beyond that). No
// answer in time: 503, and the look-up is asked to stop; while one still
// runs, the next request gets 503 at once rather than queueing behind it.
// So a slow database costs each other client at most `wait`, once.
class FlightRoutes {
 public:
  FlightRoutes(FlightLookups lookups, std::chrono::milliseconds wait);
  // Stops a look-up in progress and joins the worker.
  ~FlightRoutes();
  FlightRoutes(const FlightRoutes&) = delete;
  FlightRoutes& operator=(const FlightRoutes&) = delete;

  // Called on the serving thread only.
  Response Answer(std::string_view path, std::string_view query);

 private:
  struct Task;
  void Work(std::stop_token stop);

  const FlightLookups lookups_;
  const std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<Task> task_;  // the look-up taken or waiting; guarded
  std::jthread worker_;         // last: stopped and joined first
};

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
  // Serves /flights from `lookups` (see FlightRoutes) on the endpoint that
  // Serve starts; call before Serve. Without it /flights is 404.
  void ServeFlights(FlightLookups lookups) {
    flight_lookups_ = std::move(lookups);
  }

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

  std::optional<FlightLookups> flight_lookups_;
  std::unique_ptr<FlightRoutes> flights_;

  std::jthread pinger_;
  std::jthread counter_;
  std::unique_ptr<Endpoint> endpoint_;  // last: stopped first
};

}  // namespace httpd

#endif  // INTERNAL_INFRA_HTTP_OPERATIONS_H_
