/*
 * Tries each configured server with a short-lived connection and turns the result into a status, a
 * redacted text and a verdict on retrying. ProbeServers drives this: a failed status goes through
 * RefusalReason for the text and RefusedForGood for the verdict. Explaining then picks the one
 * outcome to report from the finished list. Nothing is kept between calls.
 */
#include "internal/infra/nats/connect_probe.h"

#include <utility>

#include "internal/core/server_list.h"
#include "internal/infra/nats/connect_options.h"

namespace nats {

bool RefusedForGood(natsStatus s, bool tls) {
  switch (s) {
    case NATS_SSL_ERROR:
    case NATS_SECURE_CONNECTION_WANTED:
    case NATS_CONNECTION_AUTH_FAILED:
    case NATS_NOT_PERMITTED:
      return true;
    case NATS_PROTOCOL_ERROR:
      return tls;
    default:
      return false;
  }
}

std::string RefusalReason(natsStatus s, std::string_view server,
                          std::string_view client_text, bool tls) {
  if (s == NATS_SECURE_CONNECTION_WANTED) {
    return fmt::format("NATS server at {} offers no TLS", server);
  }
  client_text = WithoutClientLocation(client_text);
  std::string text(client_text.empty() ? natsStatus_GetText(s) : client_text);
  if (tls && s == NATS_PROTOCOL_ERROR) {
    return fmt::format(
        "the server ended the connection after the TLS handshake; it may "
        "refuse the client certificate (nats.tls_cert) or want one: {}",
        text);
  }
  return text;
}

// The result points into `outcomes`, so it is valid only while that vector lives unchanged; an
// empty list also gives nullptr.
const ProbeOutcome* Explaining(const std::vector<ProbeOutcome>& outcomes) {
  const ProbeOutcome* failed = nullptr;
  for (const ProbeOutcome& o : outcomes) {
    if (o.status == NATS_OK) return nullptr;
    if (o.for_good) return &o;
    if (failed == nullptr) failed = &o;
  }
  return failed;
}

std::vector<ProbeOutcome> ProbeServers(const config::Config& cfg,
                                       const ClientErrors& errors) {
  std::vector<ProbeOutcome> out;
  const bool tls = cfg.NATS.TLSRequired();
  for (std::string_view url : core::SplitServerList(cfg.NATS.URL)) {
    // Checked before the outcome is added: five configured servers give three outcomes.
    if (out.size() == kMaxProbedServers) break;
    ProbeOutcome& o = out.emplace_back();
    o.server = ServerAddress(url);
    auto made = MakeConnectOptions(cfg, url);
    if (!made) {
      // The default status is NATS_OK, which Explaining would take for a server that answered.
      o.status = NATS_INVALID_ARG;
      o.reason = errors.Redact(made.error().Message());
      o.for_good = true;
      continue;
    }
    natsOptions* opts = made->options.get();
    natsStatus s = natsOptions_SetAllowReconnect(opts, false);
    natsConnection* raw = nullptr;
    if (s == NATS_OK) s = natsConnection_Connect(&raw, opts);
    ConnectionPtr conn(raw);
    o.status = s;
    if (s == NATS_OK) {
      natsConnection_Close(conn.get());
      continue;
    }
    // The client keeps its last error per thread, possibly from another call, so the text counts
    // only when its status equals `s`.
    natsStatus last = NATS_OK;
    const char* text = nats_GetLastError(&last);
    o.reason = errors.Redact(RefusalReason(
        s, o.server, last == s && text != nullptr ? text : "", tls));
    o.for_good = RefusedForGood(s, tls);
  }
  return out;
}

}  // namespace nats
