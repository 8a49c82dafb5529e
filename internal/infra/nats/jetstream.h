#ifndef INTERNAL_INFRA_NATS_JETSTREAM_H_
#define INTERNAL_INFRA_NATS_JETSTREAM_H_

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/infra/config/config.h"
#include "internal/infra/nats/client_handles.h"

namespace nats {

class ClientErrors;  // client_error.h

// Default name of the telegram subject when subscription.topic is empty.
inline constexpr char kDefaultSubject[] = "telegram.>";

// subscription.topic, or kDefaultSubject when it is empty.
std::string TelegramSubject(const config::Config& cfg);

// The service's wait for one JetStream request: also the bound of a
// publish's wait for the stream's acknowledgement.
inline constexpr std::chrono::milliseconds kDefaultRequestWait{5000};

struct JetStreamOptions {
  // The JetStream context's request wait; tests shorten it.
  std::chrono::milliseconds request_wait = kDefaultRequestWait;
  // Every publish is written to the socket at once; otherwise the client
  // gathers them and its flusher writes them together within a
  // millisecond.
  bool send_at_once = true;
  // Creates the telegram stream once connected (see ProvideJetStream).
  bool ensure_stream = true;
};

// The one connection to the NATS server and its JetStream context, shared
// by the consumer and the publisher. The context is safe for use from
// several threads.
//
// Destroying it closes the connection and waits (boundedly) until the
// client has run the connection's last callback, so no event handler runs
// after the logger may be gone. The logger must outlive this object.
class JetStream {
 public:
  struct Events;  // the state the connection's event handlers use

  ~JetStream();
  JetStream(const JetStream&) = delete;
  JetStream& operator=(const JetStream&) = delete;

  jsCtx* ctx() const { return js_.get(); }
  natsConnection* connection() const { return conn_.get(); }
  // Service errors from client failures, with every secret removed.
  const ClientErrors& errors() const { return *errors_; }
  // While the connection is lost: why the last attempt to make it failed
  // (the client's reason, such as "Authorization Violation"); else empty.
  std::string Refusal() const;

  // Creates the telegram stream of `cfg` (see ProvideJetStream), or keeps
  // one of that name; logs "Created JetStream" unless the existing one has
  // another configuration. Returns the client's error otherwise.
  core::Status EnsureStream(const config::Config& cfg);

 private:
  friend core::Result<std::unique_ptr<JetStream>> ProvideJetStream(
      const config::Config& cfg, logging::Logger& logger,
      const JetStreamOptions& options);
  // One attempt of ProvideJetStream. With `spurious` given, it is set when
  // the client closed the connection for good although a probe with the
  // same login got in: an attempt worth making again.
  static core::Result<std::unique_ptr<JetStream>> Connect(
      const config::Config& cfg, logging::Logger& logger,
      const JetStreamOptions& options, bool* spurious);
  JetStream(const config::Config& cfg, const std::vector<std::string>& secrets,
            logging::Logger& logger);

  std::unique_ptr<const ClientErrors> errors_;
  std::unique_ptr<Events> events_;
  ConnectionPtr conn_;
  JsCtxPtr js_;
  std::jthread watcher_;  // probes while the connection is lost
};

// Connects to nats.url (one URL or a comma-separated list) with the
// settings of MakeConnectOptions (connect time-out, TLS, login), retry on a
// failed first connect, the reconnect wait timeouts.reconnect_wait, and the
// event handlers: "NATS disconnected" at warn with the reason a probe finds
// (`error`, `server`, `status`), "NATS reconnect refused" at warn when,
// while the connection is lost, a later probe finds another reason, "NATS
// reconnected" at info with the server's host and port. Reconnect attempts
// never run out; every other option keeps the client's default except that
// small writes are sent at once (unless options.send_at_once is false).
// When the first attempt fails, a probe asks why: a refusal that retrying
// cannot mend (the certificate, no TLS offered, the login) ends the start;
// when the probe got in, the start waits for the client's attempt, and if
// the client closes the connection instead, it starts over (logging "NATS
// connection closed at start though the server accepts the login,
// connecting again" at warn), three attempts in all. Then
// gets the JetStream context (request wait options.request_wait, by default
// 5 seconds) and, unless options.ensure_stream is false, creates the stream
// nats.stream on the telegram subject (limits retention, 24 h max age, file
// storage, one replica); a stream of that name with another configuration is
// kept as it is. Logs "Created JetStream" on creation or an identical stream.
//
// Errors: "failed to connect to NATS: %w" (options that cannot be made,
// naming the key), "failed to connect to NATS at <host:port>: <reason>"
// (kUnavailable; "NATS server at <host:port> offers no TLS", "SSL handshake
// error: ...certificate has expired...", "Authorization Violation"),
// "failed to get JetStream
// context: %w", "failed to create stream: %w" (a server that cannot be
// reached gives this one, with the client's time-out, after the request
// wait). On error no connection stays open.
core::Result<std::unique_ptr<JetStream>> ProvideJetStream(
    const config::Config& cfg, logging::Logger& logger,
    const JetStreamOptions& options = {});

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_JETSTREAM_H_
