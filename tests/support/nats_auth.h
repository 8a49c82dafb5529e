#ifndef TESTS_SUPPORT_NATS_AUTH_H_
#define TESTS_SUPPORT_NATS_AUTH_H_

// nats-server configurations for the tests of secure connections: TLS
// (with or without client certificates), a token, nkey users and operator
// mode with JWTs made here, plus a private server started with one. Library
// tg_testnats.
//
// The configuration texts are blocks of nats-server's configuration
// language; join the ones a server needs (TLS and one login) with a line
// feed. Paths in them are taken as given: pass absolute ones.

#include <memory>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "tests/support/servers.h"

namespace testsupport {

struct NatsTlsFiles {
  // The server's certificate and key.
  std::string cert_file;
  std::string key_file;
  // The CA that client certificates must chain to; empty for none.
  std::string ca_file;
  // Mutual TLS: every client must show a certificate signed by `ca_file`.
  bool verify = false;
};

// "tls { cert_file, key_file, ca_file, verify }": clients must speak TLS.
std::string NatsTlsConfig(const NatsTlsFiles& tls);

// "authorization { token }": clients must send `token`.
std::string NatsTokenConfig(const std::string& token);

// "authorization { users = [ { nkey } ... ] }": clients must sign the
// server's nonce with the seed of one of `public_keys` ("U...").
std::string NatsNkeyUsersConfig(const std::vector<std::string>& public_keys);

// Operator mode: an operator, a system account, an account with JetStream
// allowed without limits, and a user of that account, each with a fresh
// nkey and a JWT signed by the key above it (the operator signs itself).
struct NatsOperatorMode {
  std::string operator_seed, operator_public, operator_jwt;
  std::string system_account_seed, system_account_public, system_account_jwt;
  std::string account_seed, account_public, account_jwt;
  std::string user_seed, user_public, user_jwt;
  // The user's credentials file (JWT and seed), absolute.
  std::string creds_file;
  // "operator", "system_account", "resolver: MEMORY" and
  // "resolver_preload" for both accounts.
  std::string config;
};

// Makes the keys and JWTs and writes the operator's JWT and the user's
// credentials file into `dir` (which must exist). Fails with kIo when a
// file cannot be written.
core::Result<NatsOperatorMode> MakeNatsOperatorMode(const std::string& dir);

// A JWT: base64url(header) "." base64url(claims) "." base64url(ed25519
// signature of the first two parts with `signer_seed`). `nats` is the JSON
// object of the "nats" claim, without "type" and "version", which `type`
// ("operator", "account", "user") and 2 fill in; "jti", "iat", "iss" (the
// signer's public key), "sub" and "name" are added around it. Fails with
// kInvalidArgument when `signer_seed` is no seed or `nats` no JSON object.
core::Result<std::string> MakeNatsJwt(const std::string& signer_seed,
                                      const std::string& subject,
                                      const std::string& name,
                                      const std::string& type,
                                      const std::string& nats);

// The text of a user credentials file: the JWT block, then the seed block.
std::string NatsCredsText(const std::string& user_jwt,
                          const std::string& user_seed);

// Writes `content` to `path` readable by its owner only (mode 0600), as a
// secret file should be. Fails with kIo.
core::Status WriteSecretFile(const std::string& path,
                             const std::string& content);

// Writes `config` to DIR/nats-server.conf, DIR a fresh directory of
// TempDir(), and starts a private server with it (JetStream on unless
// `opts` says otherwise; see NatsServer). Fails as NatsServer::Start does,
// with the end of the server's log: what it thought of the configuration.
core::Result<std::unique_ptr<NatsServer>> StartNatsWithConfig(
    const std::string& config, NatsServerOptions opts = {});

}  // namespace testsupport

#endif  // TESTS_SUPPORT_NATS_AUTH_H_
