#ifndef INTERNAL_INFRA_NATS_CONNECT_OPTIONS_H_
#define INTERNAL_INFRA_NATS_CONNECT_OPTIONS_H_

// Only this folder's .cc files include this header: it hands out the
// client's options handle.

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/infra/config/config.h"
#include "internal/infra/nats/client_handles.h"

namespace nats {

// What every connection of the service to a NATS server is made with: the
// servers, the connect time-out, TLS and the login. Reconnecting and the
// event handlers are the caller's to add.
struct ConnectOptions {
  OptionsPtr options;
  // Texts read from the configured files that no output may show (a token,
  // a seed), for ClientErrors.
  std::vector<std::string> secrets;
};

// The options for `servers` (one URL or several; empty: nats.url) with the
// settings of `cfg`:
// - the connect time-out timeouts.server (zero: the client's default);
// - TLS required when cfg.NATS.TLSRequired(): a server that offers no TLS
//   is refused; the server's certificate must chain to nats.tls_ca (else to
//   the system's trust store) and, with nats.tls_server_name, carry that
//   name; nats.tls_cert and nats.tls_key are the client's certificate;
// - the login of nats.credentials (a JWT credentials file, read at each
//   connect), nats.nkey_seed (a seed file, read at each connect; its public
//   key is derived from it) or nats.token_file (read once, here).
// Errors (kInvalidArgument), each naming the key: "nats.tls_ca: cannot read
// <path>: <reason>", "nats.token_file <path> is empty", "nats.nkey_seed
// <path>: not an nkey seed", or the client's refusal of a file's content
// ("nats.tls_cert: <client text>"). No error shows a file's content.
core::Result<ConnectOptions> MakeConnectOptions(const config::Config& cfg,
                                                std::string_view servers = {});

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_CONNECT_OPTIONS_H_
