/*
 * Runs the operators' HTTP side of the service: liveness, readiness, metrics and flight look-ups.
 * Serve fills in the gauges, starts the ping and count threads and then the endpoint, whose
 * handlers call back into this object. The ping thread leaves its last success and error under
 * mu_, and Check turns them into the verdict that both /readyz and the postgres gauge use. Flight
 * requests pass from the serving thread to a single worker through one task slot, and the reply
 * returns through a promise. StopServing undoes this from the endpoint inwards.
 */
#include "internal/infra/http/operations.h"

#include <condition_variable>
#include <future>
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
// Four rounds fit into kPingFresh, so one failed or late ping does not by itself turn readiness
// off.
constexpr auto kPingEvery = 500ms;
constexpr auto kCountsEvery = 5s;
// How long the serving thread waits for a flight look-up: long enough for
// an indexed query on a working database, short enough that a client
// behind it hardly notices.
constexpr auto kFlightLookupWait = 250ms;

// An aircraft id as filed: 1 to 7 letters or digits.
bool IsAircraftId(std::string_view s) {
  if (s.empty() || s.size() > 7) return false;
  for (char c : s) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// The value of `key` in a query "a=1&b=2" (undecoded), or nullopt.
std::optional<std::string_view> QueryValue(std::string_view query,
                                           std::string_view key) {
  // Walks the pairs from the left and the first match wins. In "x=1&acid=baw123" the pair "x=1" is
  // cut off with its '&', then "acid" matches and "baw123" is returned.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      // A bare "acid" without '=' counts as present with an empty value, so the caller rejects the
      // id instead of reporting that nothing was asked.
      return eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Response PlainText(int status, std::string_view text) {
  return {status, "text/plain; charset=utf-8", std::string(text) + "\n"};
}

// Waits for `d` or until `stop` is requested, whichever comes first. The predicate is constantly
// false, so a spurious wake-up does not shorten the wait; the stop token is what lets the monitor
// threads be joined without sitting out their interval.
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

// The endpoint goes first because its handlers use flights_ and the monitor's state. Assigning an
// empty jthread requests stop on the old thread and joins it. A second call finds everything
// empty, which the destructor relies on after an explicit call.
void Operations::StopServing() {
  endpoint_.reset();
  flights_.reset();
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
  // Set before the gauges, the threads and the endpoint exist, since all of these dereference the
  // two pointers without a check.
  db_ = &db;
  js_ = &js;

  metrics::Registry& r = registry_;
  const char kConns[] = "telegram_db_connections";
  const char kConnsHelp[] = "Database pool connections, by state.";
  r.AddFunc(kConns, kConnsHelp, "gauge", {{"state", "idle"}},
            [this] { return static_cast<double>(db_->stats().idle); });
  r.AddFunc(kConns, kConnsHelp, "gauge", {{"state", "in_use"}}, [this] {
    // Both numbers come from one snapshot, so they belong together: total 10 with idle 7 gives 3
    // in use.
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
  // The thread keeps `cfg` by reference and reads it each round, so `cfg` must stay alive until
  // StopServing has joined the thread.
  counter_ =
      std::jthread([this, &cfg](std::stop_token stop) { Count(stop, cfg); });

  Routes routes;
  if (flight_lookups_) {
    // Built before the endpoint starts, because the handler below dereferences flights_
    // unconditionally.
    flights_ =
        std::make_unique<FlightRoutes>(*flight_lookups_, kFlightLookupWait);
    routes.flights = [this](std::string_view path, std::string_view query) {
      return flights_->Answer(path, query);
    };
  }
  routes.livez = [this] { return Livez(); };
  routes.readyz = [this] { return Readyz(); };
  routes.metrics = [this] {
    return Response{200, "text/plain; version=0.0.4; charset=utf-8",
                    registry_.Text()};
  };
  auto endpoint = Endpoint::Start(cfg.HTTP.Listen, std::move(routes), Limits{},
                                  std::move(access));
  if (!endpoint) {
    // The monitor threads are already running here; they are joined so that a failed start leaves
    // nothing using `db`, `js` or `cfg`.
    StopServing();
    return std::move(endpoint).error().Wrap("failed to start HTTP endpoint");
  }
  endpoint_ = std::move(*endpoint);
  return core::Ok();
}

void Operations::Ping(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Pings without holding mu_, so a slow database does not block Check on the serving thread.
    core::Status ping = db_->Ping(stop);
    {
      std::lock_guard lock(mu_);
      if (ping) {
        postgres_ok_at_ = Clock::now();
        postgres_error_.clear();
      } else {
        // The time of the last success stays untouched. After a success at 0 s and failures from
        // then on, Check still reports ok at 1.9 s and gives this message at 2.1 s.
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
    // When the counts cannot be read, the gauges keep their last values.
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
      // With no error stored, the last ping has neither failed nor returned in time, so a general
      // text is used: an empty string would mean ok.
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

// Looks only at the heartbeat's age, so a database or NATS outage does not by itself fail
// liveness. An age equal to the limit still passes.
Response Operations::Livez() const {
  const auto age = heartbeat_.Age();
  if (age <= stall_limit_) return {200, "text/plain; charset=utf-8", "ok\n"};
  return {
      503, "text/plain; charset=utf-8",
      fmt::format(
          "consumer loop silent for {} ms\n",
          std::chrono::duration_cast<std::chrono::milliseconds>(age).count())};
}

// One look-up, from the serving thread to the worker and back.
struct FlightRoutes::Task {
  std::function<Response(std::stop_token)> run;
  // Separate from the worker's own stop token, so one look-up can be cancelled while the worker
  // lives on for the next.
  std::stop_source stop;
  std::promise<Response> answer;
};

FlightRoutes::FlightRoutes(FlightLookups lookups,
                           std::chrono::milliseconds wait)
    : lookups_(std::move(lookups)), wait_(wait) {
  // Started in the body, once every member that Work uses has been constructed.
  worker_ = std::jthread([this](std::stop_token stop) { Work(stop); });
}

FlightRoutes::~FlightRoutes() {
  {
    std::lock_guard lock(mu_);
    if (task_) task_->stop.request_stop();
  }
  // Wakes an idle worker from its wait; the join follows when worker_ is destroyed, before the
  // members it uses.
  worker_.request_stop();
}

void FlightRoutes::Work(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::unique_lock lock(mu_);
      // On stop, wait returns the predicate's value, so a task already in the slot is still run
      // and its promise fulfilled; only an empty slot ends the loop.
      if (!cv_.wait(lock, stop, [&] { return task_ != nullptr; })) return;
      // Copied, not moved: task_ stays set during the run and thereby marks the worker as busy.
      task = task_;
    }
    Response r;
    {
      // Passes the worker's stop on to the running look-up. If stop was requested before this
      // line, the callback runs at once.
      std::stop_callback ending(stop, [&] { task->stop.request_stop(); });
      r = task->run(task->stop.get_token());
    }
    // Free before answering, so that the request after this one is taken.
    {
      std::lock_guard lock(mu_);
      task_ = nullptr;
    }
    // If Answer has given up waiting, the value is simply dropped; the worker's own reference
    // keeps the task alive until here.
    task->answer.set_value(std::move(r));
  }
}

Response FlightRoutes::Answer(std::string_view path, std::string_view query) {
  std::function<Response(std::stop_token)> run;
  if (path == "/flights") {
    const std::optional<std::string_view> acid = QueryValue(query, "acid");
    if (!acid) return PlainText(400, "give ?acid=AIRCRAFT_ID or /flights/ID");
    if (!IsAircraftId(*acid)) {
      return PlainText(400, "acid must be 1 to 7 letters or digits");
    }
    // The look-up can outlast the request after a time-out, so the closure owns its text instead
    // of viewing the query. Lower case is folded: "baw123" is looked up as "BAW123".
    std::string upper(*acid);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    run = [this, upper](std::stop_token stop) -> Response {
      auto flights = lookups_.by_acid(stop, upper);
      if (!flights) return PlainText(503, flights.error().Message());
      // The elements are already JSON and are joined unchanged; no flights gives "[]" with status
      // 200, not 404.
      std::string body = "[";
      for (size_t i = 0; i < flights->size(); ++i) {
        if (i > 0) body += ',';
        body += (*flights)[i];
      }
      body += "]\n";
      return {200, "application/json", std::move(body)};
    };
  } else {
    // Cuts nine characters without comparing them, so the caller must pass only paths that begin
    // with "/flights/"; a shorter one makes substr throw.
    const std::string id(path.substr(std::string_view("/flights/").size()));
    if (id.empty() || id.find('/') != std::string::npos) {
      return PlainText(404, "not found");
    }
    run = [this, id](std::stop_token stop) -> Response {
      auto flight = lookups_.by_id(stop, id);
      // Two levels: a failed look-up is 503, a successful one that found nothing is 404.
      if (!flight) return PlainText(503, flight.error().Message());
      if (!*flight) return PlainText(404, "no flight " + id);
      return {200, "application/json", std::move(**flight) + "\n"};
    };
  }

  auto task = std::make_shared<Task>();
  task->run = std::move(run);
  std::future<Response> answer = task->answer.get_future();
  {
    std::lock_guard lock(mu_);
    // Test and store happen under one lock, so a running task is not overwritten.
    if (task_ != nullptr) {
      return PlainText(503, "an earlier flight look-up is still running");
    }
    task_ = task;
  }
  cv_.notify_one();
  if (answer.wait_for(wait_) != std::future_status::ready) {
    // Only asks; task_ is left for the worker to clear once the look-up returns, and until then
    // further requests are refused above.
    task->stop.request_stop();
    return PlainText(503, "the database gave no answer in time");
  }
  return answer.get();
}

Response Operations::Readyz() const {
  const Checks c = Check();
  std::string body;
  core::JsonWriter w(body);
  w.BeginObject();
  // All three members are written whatever the verdict, so a 503 shows which dependency failed and
  // why.
  w.Member("postgres", c.postgres.empty() ? "ok" : c.postgres);
  w.Member("nats", c.nats.empty() ? "ok" : c.nats);
  w.Member("consumer", c.consumer.empty() ? "ok" : c.consumer);
  w.EndObject();
  body += '\n';
  const bool ready = c.postgres.empty() && c.nats.empty() && c.consumer.empty();
  return {ready ? 200 : 503, "application/json", std::move(body)};
}

}  // namespace httpd
