#include "internal/infra/nats/jetstream.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/server_list.h"
#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/handles.h"

namespace nats {
namespace {

using logging::Field;
using namespace std::chrono_literals;

constexpr int64_t kStreamMaxAgeNs = 86400000000000;  // 24 hours
// How long destruction waits for the client to report the connection closed.
constexpr auto kCloseWait = 10s;

int64_t Millis(config::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The client's own default for the connect time-out and the reconnect wait.
constexpr int64_t kClientDefaultMillis = 2000;

// A zero connect time-out makes every connect attempt fail at once, and a
// zero reconnect wait turns reconnecting into a busy loop; both are taken
// as unset, meaning the client's default. Negative values are passed on.
int64_t MillisOrClientDefault(config::Duration d) {
  const int64_t ms = Millis(d);
  return ms == 0 ? kClientDefaultMillis : ms;
}

}  // namespace

struct JetStream::Events {
  Events(logging::Logger& l, ClientErrors e)
      : logger(l), errors(std::move(e)) {}

  logging::Logger& logger;
  const ClientErrors errors;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;

  static void OnConnected(natsConnection*, void*) {}

  static void OnDisconnected(natsConnection* nc, void* closure) {
    // A closed connection was closed by this process; that is no failure.
    if (natsConnection_Status(nc) == NATS_CONN_STATUS_CLOSED) return;
    auto* ev = static_cast<Events*>(closure);
    // The client clears the connection's error before this callback runs,
    // so the cause is mostly unknown here; the loss itself is the error.
    const char* text = nullptr;
    std::string err =
        natsConnection_GetLastError(nc, &text) != NATS_OK && text != nullptr
            ? ev->errors.Redact(text)
            : natsStatus_GetText(NATS_CONNECTION_DISCONNECTED);
    ev->logger.Warn("NATS disconnected", {Field::String("error", err)});
  }

  static void OnReconnected(natsConnection* nc, void* closure) {
    auto* ev = static_cast<Events*>(closure);
    char url[1024] = {0};
    if (natsConnection_GetConnectedUrl(nc, url, sizeof(url)) != NATS_OK) {
      url[0] = '\0';
    }
    ev->logger.Info("NATS reconnected",
                    {Field::String("url", MaskURLPassword(url))});
  }

  static void OnClosed(natsConnection*, void* closure) {
    auto* ev = static_cast<Events*>(closure);
    std::lock_guard lock(ev->mu);
    ev->closed = true;
    ev->cv.notify_all();
  }
};

std::string TelegramSubject(const config::Config& cfg) {
  return cfg.Subscription.Topic.empty() ? kDefaultSubject
                                        : cfg.Subscription.Topic;
}

JetStream::JetStream(std::string_view urls, logging::Logger& logger)
    : errors_(std::make_unique<const ClientErrors>(urls)),
      events_(std::make_unique<Events>(logger, *errors_)) {}

JetStream::~JetStream() {
  js_.reset();
  if (!conn_) return;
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
  std::unique_ptr<JetStream> jet(new JetStream(cfg.NATS.URL, logger));
  const ClientErrors& errors = *jet->errors_;
  JetStream::Events* ev = jet->events_.get();

  natsOptions* raw_opts = nullptr;
  natsStatus s = natsOptions_Create(&raw_opts);
  OptionsPtr opts(raw_opts);
  if (s == NATS_OK) {
    std::vector<std::string> servers;
    for (std::string_view one : core::SplitServerList(cfg.NATS.URL)) {
      servers.emplace_back(one);
    }
    std::vector<const char*> ptrs;
    for (const std::string& u : servers) ptrs.push_back(u.c_str());
    if (ptrs.size() > 1) {
      s = natsOptions_SetServers(opts.get(), ptrs.data(),
                                 static_cast<int>(ptrs.size()));
    } else {
      s = natsOptions_SetURL(opts.get(),
                             ptrs.empty() ? cfg.NATS.URL.c_str() : ptrs[0]);
    }
  }
  // A connected handler makes the first connect return at once and retry in
  // the background, like a reconnect; requests then wait for the server.
  if (s == NATS_OK) {
    s = natsOptions_SetRetryOnFailedConnect(
        opts.get(), true, &JetStream::Events::OnConnected, ev);
  }
  if (s == NATS_OK) {
    s = natsOptions_SetTimeout(opts.get(),
                               MillisOrClientDefault(cfg.Timeouts.Server));
  }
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
