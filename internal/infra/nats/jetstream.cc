#include "internal/infra/nats/jetstream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/connect_options.h"
#include "internal/infra/nats/connect_probe.h"
#include "internal/infra/nats/handles.h"

namespace nats {
namespace {

using logging::Field;
using namespace std::chrono_literals;

constexpr int64_t kStreamMaxAgeNs = 86400000000000;  // 24 hours
// How long destruction waits for the client to report the connection closed.
constexpr auto kCloseWait = 10s;

// How many times a start connects when the client closes a connection
// to a server that accepts the login, and how long it waits to see
// whether the client's first attempts end so.
constexpr int kStartAttempts = 3;
constexpr auto kFirstConnectWait = 10s;

// While the connection is lost, how often a probe asks why it cannot be
// made again: a server that came back with a certificate the service
// refuses is otherwise retried without a word.
constexpr auto kProbeEvery = 10s;

int64_t MillisOrClientDefault(config::Duration d) {
  // The client's own default for the reconnect wait.
  constexpr int64_t kClientDefaultMillis = 2000;
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A zero reconnect wait turns reconnecting into a busy loop: it is taken
  // as unset. Negative values are passed on.
  return ms == 0 ? kClientDefaultMillis : ms;
}

// A warn line with why a probe failed.
void WarnProbe(logging::Logger& logger, std::string_view message,
               const ProbeOutcome& o,
               core::SourceLocation loc = core::SourceLocation::current()) {
  logger.Warn(
      message,
      {Field::String("error", o.reason), Field::String("server", o.server),
       Field::String("status", natsStatus_GetText(o.status))},
      loc);
}

}  // namespace

struct JetStream::Events {
  Events(logging::Logger& l, const config::Config& c, ClientErrors e)
      : logger(l), cfg(c), errors(std::move(e)) {}

  logging::Logger& logger;
  const config::Config cfg;
  const ClientErrors errors;
  std::mutex mu;
  std::condition_variable_any cv;
  bool closed = false;
  std::atomic<bool> closing{false};  // this process closes the connection
  bool lost = false;                 // disconnected, not yet reconnected
  std::string refusal;               // the last probe's reason while lost

  static void OnConnected(natsConnection*, void* closure) {
    static_cast<Events*>(closure)->Regained();
  }

  static void OnDisconnected(natsConnection* nc, void* closure) {
    // A closed connection was closed by this process; that is no failure.
    if (natsConnection_Status(nc) == NATS_CONN_STATUS_CLOSED) return;
    auto* ev = static_cast<Events*>(closure);
    // The client clears the connection's error before this callback runs;
    // an attempt of its own tells why the server cannot be reached now.
    // Made here, on the client's callback thread, this line comes before
    // the reconnect's.
    std::vector<ProbeOutcome> outcomes = ProbeServers(ev->cfg, ev->errors);
    const ProbeOutcome* why = Explaining(outcomes);
    if (why != nullptr) {
      WarnProbe(ev->logger, "NATS disconnected", *why);
    } else {
      ev->logger.Warn(
          "NATS disconnected",
          {Field::String("error",
                         natsStatus_GetText(NATS_CONNECTION_DISCONNECTED))});
    }
    std::lock_guard lock(ev->mu);
    // A close that came meanwhile keeps its own reason.
    if (ev->closed) return;
    ev->lost = true;
    ev->refusal = why != nullptr ? why->reason : std::string();
    ev->cv.notify_all();
  }

  static void OnReconnected(natsConnection* nc, void* closure) {
    auto* ev = static_cast<Events*>(closure);
    char url[1024] = {0};
    if (natsConnection_GetConnectedUrl(nc, url, sizeof(url)) != NATS_OK) {
      url[0] = '\0';
    }
    ev->Regained();
    ev->logger.Info("NATS reconnected",
                    {Field::String("url", ServerAddress(url))});
  }

  static void OnClosed(natsConnection* nc, void* closure) {
    auto* ev = static_cast<Events*>(closure);
    // The client also gives up on its own: on a server that refused the
    // same login twice in a row, whatever the reconnect settings say.
    const char* text = nullptr;
    const natsStatus s = natsConnection_GetLastError(nc, &text);
    std::string reason;
    if (s != NATS_OK && !ev->closing) {
      reason = ev->errors.Redact(
          RefusalReason(s, "", text != nullptr ? text : "", false));
      ev->logger.Error("NATS connection closed for good",
                       {Field::String("error", reason),
                        Field::String("status", natsStatus_GetText(s))});
    }
    std::lock_guard lock(ev->mu);
    if (!reason.empty()) ev->refusal = std::move(reason);
    ev->lost = false;
    ev->closed = true;
    ev->cv.notify_all();
  }

  void Regained() {
    std::lock_guard lock(mu);
    lost = false;
    refusal.clear();
    cv.notify_all();
  }

  // While the connection is lost, probes every kProbeEvery and says so when
  // the reason changes, as when a server comes back with a certificate the
  // service refuses.
  void Watch(std::stop_token stop, natsConnection* nc) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      cv.wait(lock, stop, [this] { return lost; });
      if (cv.wait_for(lock, stop, kProbeEvery, [] { return false; }) ||
          stop.stop_requested() || !lost) {
        continue;
      }
      lock.unlock();
      std::vector<ProbeOutcome> outcomes;
      if (natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) {
        outcomes = ProbeServers(cfg, errors);
      }
      const ProbeOutcome* why = Explaining(outcomes);
      lock.lock();
      if (why == nullptr || !lost || closed || why->reason == refusal) {
        continue;
      }
      refusal = why->reason;
      lock.unlock();
      WarnProbe(logger, "NATS reconnect refused", *why);
      lock.lock();
    }
  }
};

std::string TelegramSubject(const config::Config& cfg) {
  return cfg.Subscription.Topic.empty() ? kDefaultSubject
                                        : cfg.Subscription.Topic;
}

JetStream::JetStream(const config::Config& cfg,
                     const std::vector<std::string>& secrets,
                     logging::Logger& logger)
    : errors_(std::make_unique<const ClientErrors>(cfg.NATS.URL, secrets)),
      events_(std::make_unique<Events>(logger, cfg, *errors_)) {}

JetStream::~JetStream() {
  watcher_ = {};
  js_.reset();
  if (!conn_) return;
  events_->closing = true;
  natsConnection_Close(conn_.get());
  bool closed;
  {
    std::unique_lock lock(events_->mu);
    closed = events_->cv.wait_for(lock, kCloseWait,
                                  [this] { return events_->closed; });
  }
  conn_.reset();
  // A callback still queued in the client would use the handler state, so
  // it must not be freed when the close was not confirmed.
  if (!closed) (void)events_.release();
}

std::string JetStream::Refusal() const {
  std::lock_guard lock(events_->mu);
  return events_->refusal;
}

core::Status JetStream::EnsureStream(const config::Config& cfg) {
  const std::string subject = TelegramSubject(cfg);
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = cfg.NATS.Stream.c_str();
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  sc.Retention = js_LimitsPolicy;
  sc.MaxAge = kStreamMaxAgeNs;
  sc.Storage = js_FileStorage;
  sc.Replicas = 1;
  jsStreamInfo* raw_si = nullptr;
  jsErrCode jerr = jsErrCode(0);
  natsStatus s = js_AddStream(&raw_si, js_.get(), &sc, nullptr, &jerr);
  StreamInfoPtr si(raw_si);
  if (s == NATS_OK) {
    events_->logger.Info("Created JetStream",
                         {Field::String("stream", cfg.NATS.Stream),
                          Field::String("subject", subject)});
  } else if (jerr != JSStreamNameExistErr) {
    return errors_->FromStatus(s, jerr);
  }
  return core::Ok();
}

core::Result<std::unique_ptr<JetStream>> ProvideJetStream(
    const config::Config& cfg, logging::Logger& logger,
    const JetStreamOptions& options) {
  for (int attempt = 1;; ++attempt) {
    bool spurious = false;
    auto jet = JetStream::Connect(
        cfg, logger, options, attempt < kStartAttempts ? &spurious : nullptr);
    if (!spurious) return jet;
    logger.Warn(
        "NATS connection closed at start though the server accepts "
        "the login, connecting again",
        {Field::Int("attempt", attempt)});
  }
}

core::Result<std::unique_ptr<JetStream>> JetStream::Connect(
    const config::Config& cfg, logging::Logger& logger,
    const JetStreamOptions& options, bool* spurious) {
  auto made = MakeConnectOptions(cfg);
  if (!made) return std::move(made).error().Wrap("failed to connect to NATS");
  OptionsPtr opts = std::move(made->options);
  std::unique_ptr<JetStream> jet(new JetStream(cfg, made->secrets, logger));
  const ClientErrors& errors = *jet->errors_;
  JetStream::Events* ev = jet->events_.get();

  // A connected handler makes the first connect return at once and retry in
  // the background, like a reconnect; requests then wait for the server.
  natsStatus s = natsOptions_SetRetryOnFailedConnect(
      opts.get(), true, &JetStream::Events::OnConnected, ev);
  if (s == NATS_OK) {
    s = natsOptions_SetReconnectWait(
        opts.get(), MillisOrClientDefault(cfg.Timeouts.ReconnectWait));
  }
  // The client's default gives up after 60 attempts and closes the
  // connection for good, which would leave the service up doing nothing.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts.get(), -1);
  if (s == NATS_OK) {
    s = natsOptions_SetDisconnectedCB(opts.get(),
                                      &JetStream::Events::OnDisconnected, ev);
  }
  if (s == NATS_OK) {
    s = natsOptions_SetReconnectedCB(opts.get(),
                                     &JetStream::Events::OnReconnected, ev);
  }
  // Lets destruction wait until the client is done with the handlers.
  if (s == NATS_OK) {
    s = natsOptions_SetClosedCB(opts.get(), &JetStream::Events::OnClosed, ev);
  }
  // Pull requests and acks are tiny; without this each waits for the
  // client's flusher.
  if (s == NATS_OK) {
    s = natsOptions_SetSendAsap(opts.get(), options.send_at_once);
  }
  if (s != NATS_OK) {
    return errors.FromStatus(s).Wrap("failed to connect to NATS");
  }

  natsConnection* raw_conn = nullptr;
  s = natsConnection_Connect(&raw_conn, opts.get());
  jet->conn_.reset(raw_conn);
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    core::Error err = errors.FromStatus(s).Wrap("failed to connect to NATS");
    return err;
  }
  if (s == NATS_NOT_YET_CONNECTED) {
    // The client retries in the background without saying why the first
    // attempt failed. A server that is down may come; one that refuses the
    // certificate, the missing TLS or the login will not change its mind.
    std::vector<ProbeOutcome> outcomes = ProbeServers(cfg, errors);
    const ProbeOutcome* why = Explaining(outcomes);
    if (why != nullptr && why->for_good) {
      return core::Errorf(core::Code::kUnavailable,
                          "failed to connect to NATS at {}: {}", why->server,
                          why->reason);
    }
    std::unique_lock lock(ev->mu);
    if (why == nullptr && spurious != nullptr) {
      // The probe got in with the same login. The client (3.4.1) now and
      // then sends its first CONNECT without the signature of the server's
      // nonce; refused, it gives the server up and closes the connection
      // for good. So wait for the background attempt, and start over if
      // that is how it ends.
      ev->cv.wait_for(lock, kFirstConnectWait, [&] {
        return ev->closed || natsConnection_Status(jet->conn_.get()) ==
                                 NATS_CONN_STATUS_CONNECTED;
      });
      if (ev->closed) {
        *spurious = true;
        return core::Error(core::Code::kUnavailable,
                           "connection closed though the server accepts "
                           "the login");
      }
    }
    // Under the lock, so that a connect made meanwhile, whose handler
    // takes the same lock, is not taken for a loss.
    if (natsConnection_Status(jet->conn_.get()) != NATS_CONN_STATUS_CONNECTED) {
      ev->lost = true;
      ev->refusal = why != nullptr ? why->reason : std::string();
    }
  }
  jet->watcher_ =
      std::jthread([ev, nc = jet->conn_.get()](std::stop_token stop) {
        ev->Watch(stop, nc);
      });

  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = static_cast<int64_t>(options.request_wait.count());
  jsCtx* raw_js = nullptr;
  s = natsConnection_JetStream(&raw_js, jet->conn_.get(), &jo);
  jet->js_.reset(raw_js);
  if (s != NATS_OK) {
    return errors.FromStatus(s).Wrap("failed to get JetStream context");
  }

  if (!options.ensure_stream) return jet;
  if (core::Status st = jet->EnsureStream(cfg); !st) {
    // Returning destroys `jet`, which closes the connection.
    return std::move(st).error().Wrap("failed to create stream");
  }
  return jet;
}

}  // namespace nats
