#ifndef INTERNAL_INFRA_NATS_CONNECT_PROBE_H_
#define INTERNAL_INFRA_NATS_CONNECT_PROBE_H_

// Only this folder's .cc files include this header: it names the client's
// status type.

#include <nats/nats.h>

#include <cstddef>
#include <string>
#include <vector>

#include "internal/infra/config/config.h"
#include "internal/infra/nats/client_error.h"

namespace nats {

// The client keeps no reason for a connection it keeps retrying in the
// background: each failed attempt's error is cleared. A probe is one
// connection attempt of its own, made with the service's settings, whose
// failure the client does report.
struct ProbeOutcome {
  std::string server;  // host:port
  natsStatus status = NATS_OK;
  // Why the attempt failed (see RefusalReason); empty when it connected.
  std::string reason;
  // A refusal that retrying does not mend (see RefusedForGood).
  bool for_good = false;
};

// At most this many servers of nats.url are probed, so a probe stays
// bounded by a few connect time-outs.
inline constexpr size_t kMaxProbedServers = 3;

// One connection attempt to each of the first kMaxProbedServers servers of
// nats.url, in order, with the settings of MakeConnectOptions and no
// reconnecting; each connection made is closed at once. Blocks up to the
// connect time-out per server. Settings that cannot be made into options
// give one outcome with NATS_INVALID_ARG and their error.
std::vector<ProbeOutcome> ProbeServers(const config::Config& cfg,
                                       const ClientErrors& errors);

// True for a refusal that retrying does not mend: the server's certificate
// is refused, the server offers no TLS where it is required, or the login
// is refused. With `tls`, a server that ends the connection right after
// the handshake counts too: that is how a server refuses a client
// certificate, or the lack of one, and the client can tell no more.
bool RefusedForGood(natsStatus s, bool tls);

// What the service says of a failed attempt on `server`: "NATS server at
// <server> offers no TLS" when TLS is required and the server offers none;
// else the client's text for it (`client_text`, without the client's
// source location), or the status text when it has none; with `tls`, a
// connection ended after the handshake says that the server may refuse
// the client's certificate.
std::string RefusalReason(natsStatus s, std::string_view server,
                          std::string_view client_text, bool tls);

// The outcome that explains best why no connection can be made: the first
// refused for good, else the first failed one; nullptr when a server
// answered.
const ProbeOutcome* Explaining(const std::vector<ProbeOutcome>& outcomes);

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_CONNECT_PROBE_H_
