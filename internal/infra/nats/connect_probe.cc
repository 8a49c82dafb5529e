#include "internal/infra/nats/connect_probe.h"

#include <utility>

#include "internal/core/server_list.h"
#include "internal/infra/nats/connect_options.h"

namespace nats {

bool RefusedForGood(natsStatus s) {
  switch (s) {
    case NATS_SSL_ERROR:
    case NATS_SECURE_CONNECTION_REQUIRED:
    case NATS_CONNECTION_AUTH_FAILED:
    case NATS_NOT_PERMITTED:
      return true;
    default:
      return false;
  }
}

std::string RefusalReason(natsStatus s, std::string_view server,
                          std::string_view client_text) {
  if (s == NATS_SECURE_CONNECTION_REQUIRED) {
    return fmt::format("NATS server at {} offers no TLS", server);
  }
  client_text = WithoutClientLocation(client_text);
  return std::string(client_text.empty() ? natsStatus_GetText(s) : client_text);
}

const ProbeOutcome* Explaining(const std::vector<ProbeOutcome>& outcomes) {
  const ProbeOutcome* failed = nullptr;
  for (const ProbeOutcome& o : outcomes) {
    if (o.status == NATS_OK) return nullptr;
    if (RefusedForGood(o.status)) return &o;
    if (failed == nullptr) failed = &o;
  }
  return failed;
}

std::vector<ProbeOutcome> ProbeServers(const config::Config& cfg,
                                       const ClientErrors& errors) {
  std::vector<ProbeOutcome> out;
  for (std::string_view url : core::SplitServerList(cfg.NATS.URL)) {
    if (out.size() == kMaxProbedServers) break;
    ProbeOutcome& o = out.emplace_back();
    o.server = ServerAddress(url);
    auto made = MakeConnectOptions(cfg, url);
    if (!made) {
      o.status = NATS_INVALID_ARG;
      o.reason = errors.Redact(made.error().Message());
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
    natsStatus last = NATS_OK;
    const char* text = nats_GetLastError(&last);
    o.reason = errors.Redact(
        RefusalReason(s, o.server, last == s && text != nullptr ? text : ""));
  }
  return out;
}

}  // namespace nats
