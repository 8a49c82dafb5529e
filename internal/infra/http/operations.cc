#include "internal/infra/http/operations.h"

#include <condition_variable>
#include <utility>

#include "internal/core/json_writer.h"
#include "internal/infra/http/bearer.h"
#include "internal/infra/http/descriptors.h"
#include "internal/infra/http/readiness.h"
#include "internal/infra/nats/status.h"
#include "internal/metrics/build_info.h"
#include "internal/metrics/process.h"

namespace httpd {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The database counts as ready while its last answer is this recent.
constexpr auto kPingFresh = 2s;
constexpr auto kPingEvery = 500ms;
constexpr auto kCountsEvery = 5s;

void Sleep(std::stop_token stop, Clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace

Operations::Operations(std::chrono::nanoseconds stall_limit)
    : stall_limit_(stall_limit),
      telegrams_(registry_),
      observer_(
          telegrams_, heartbeat_,
          [] { systemd::NotifyReady("Consuming telegrams"); },
          [this] { watchdog_.Kick(); }) {
  // Before the service opens its connections: the endpoint leaves a reserve
  // of descriptors free, and the more there are, the more clients it serves.
  RaiseOpenFileLimit();
}

Operations::~Operations() { StopServing(); }

void Operations::StopServing() {
  endpoint_.reset();
  pinger_ = {};
  counter_ = {};
}

core::Status Operations::Serve(const config::Config& cfg, postgres::DB& db,
                               nats::JetStream& js) {
  if (cfg.HTTP.Listen.empty()) return core::Ok();
  // Read once, before anything starts; a file that cannot serve stops the
  // start with its key named, and the token itself goes nowhere but the
  // endpoint.
  Access access;
  if (!cfg.HTTP.TokenFile.empty()) {
    auto token = ReadTokenFile(cfg.HTTP.TokenFile);
    if (!token) {
      return std::move(token).error().Wrap("failed to start HTTP endpoint");
    }
    access.token = std::move(*token);
  }
  access.tls_cert_file = cfg.HTTP.TLSCert;
  access.tls_key_file = cfg.HTTP.TLSKey;
  db_ = &db;
  js_ = &js;

  metrics::Registry& r = registry_;
  const char kConns[] = "telegram_db_connections";
  const char kConnsHelp[] = "Database pool connections, by state.";
  r.AddFunc(kConns, kConnsHelp, "gauge", {{"state", "idle"}},
            [this] { return static_cast<double>(db_->stats().idle); });
  r.AddFunc(kConns, kConnsHelp, "gauge", {{"state", "in_use"}}, [this] {
    const postgres::DB::Stats s = db_->stats();
    return static_cast<double>(s.total - s.idle);
  });
  const char kUp[] = "telegram_dependency_up";
  const char kUpHelp[] = "Whether a dependency is reachable: 1 or 0.";
  r.AddFunc(kUp, kUpHelp, "gauge", {{"dependency", "postgres"}},
            [this] { return Check().postgres.empty() ? 1.0 : 0.0; });
  r.AddFunc(kUp, kUpHelp, "gauge", {{"dependency", "nats"}}, [this] {
    return nats::ConnectionStatus(*js_).has_value() ? 1.0 : 0.0;
  });
  metrics::RegisterBuildInfo(r);
  metrics::RegisterProcessMetrics(r);

  pinger_ = std::jthread([this](std::stop_token stop) { Ping(stop); });
  counter_ =
      std::jthread([this, &cfg](std::stop_token stop) { Count(stop, cfg); });

  Routes routes;
  routes.livez = [this] { return Livez(); };
  routes.readyz = [this] { return Readyz(); };
  routes.metrics = [this] {
    return Response{200, "text/plain; version=0.0.4; charset=utf-8",
                    registry_.Text()};
  };
  auto endpoint = Endpoint::Start(cfg.HTTP.Listen, std::move(routes), Limits{},
                                  std::move(access));
  if (!endpoint) {
    StopServing();
    return std::move(endpoint).error().Wrap("failed to start HTTP endpoint");
  }
  endpoint_ = std::move(*endpoint);
  return core::Ok();
}

void Operations::Ping(std::stop_token stop) {
  while (!stop.stop_requested()) {
    core::Status ping = db_->Ping(stop);
    {
      std::lock_guard lock(mu_);
      if (ping) {
        postgres_ok_at_ = Clock::now();
        postgres_error_.clear();
      } else {
        postgres_error_ = ping.error().Message();
      }
    }
    Sleep(stop, kPingEvery);
  }
}

void Operations::Count(std::stop_token stop, const config::Config& cfg) {
  while (!stop.stop_requested()) {
    auto counts =
        nats::GetConsumerCounts(*js_, cfg.NATS.Stream, cfg.NATS.Consumer);
    if (counts) {
      telegrams_.consumer_pending.Set(static_cast<double>(counts->pending));
      telegrams_.consumer_ack_pending.Set(
          static_cast<double>(counts->ack_pending));
    }
    Sleep(stop, kCountsEvery);
  }
}

Operations::Checks Operations::Check() const {
  Checks c;
  {
    std::lock_guard lock(mu_);
    if (Clock::now() - postgres_ok_at_ > kPingFresh) {
      c.postgres =
          postgres_error_.empty() ? "no answer to ping" : postgres_error_;
    }
  }
  if (core::Status s = nats::ConnectionStatus(*js_); !s) {
    c.nats = s.error().Message();
  }
  c.consumer = ConsumerReadiness(observer_.state(), Clock::now());
  return c;
}

Response Operations::Livez() const {
  const auto age = heartbeat_.Age();
  if (age <= stall_limit_) return {200, "text/plain; charset=utf-8", "ok\n"};
  return {
      503, "text/plain; charset=utf-8",
      fmt::format(
          "consumer loop silent for {} ms\n",
          std::chrono::duration_cast<std::chrono::milliseconds>(age).count())};
}

Response Operations::Readyz() const {
  const Checks c = Check();
  std::string body;
  core::JsonWriter w(body);
  w.BeginObject();
  w.Member("postgres", c.postgres.empty() ? "ok" : c.postgres);
  w.Member("nats", c.nats.empty() ? "ok" : c.nats);
  w.Member("consumer", c.consumer.empty() ? "ok" : c.consumer);
  w.EndObject();
  body += '\n';
  const bool ready = c.postgres.empty() && c.nats.empty() && c.consumer.empty();
  return {ready ? 200 : 503, "application/json", std::move(body)};
}

}  // namespace httpd
