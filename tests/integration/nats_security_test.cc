// The service's NATS connection against private servers with TLS and each
// way of logging in: what starts, what is refused and with which reason,
// the lines of a lost and regained connection, and no secret in any line.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/infra/nats/jetstream.h"
#include "internal/infra/nats/nkey.h"
#include "internal/infra/nats/status.h"
#include "tests/integration/nats_test_helpers.h"
#include "tests/support/nats_auth.h"
#include "tests/support/test_pki.h"

namespace natstest {
namespace {

// Runs nats::ProvideJetStream against private servers and checks what it returns and what it logs.
// Tables drive the tests: a row holds a change to the client's NATSConfig or a choice of login
// and, except where only unreadable files are tried, a server configuration. Certificates, keys
// and secret files come from one shared Fixtures object, while a LogSink gathers the log lines of
// a single case. The first two tests look at starting up; the last two restart or replace the
// server under a running client. The texts that come out are searched for the fixtures' secrets
// along the way.
const std::string kToken = "TokS3cret42";

// One PKI, operator and nkey user for the whole binary.
class Fixtures {
 public:
  // Built on first use and never deleted, so the references that the tests and their lambdas hold
  // stay valid until the process ends.
  static Fixtures& Get() {
    static Fixtures* f = new Fixtures();
    return *f;
  }

  testsupport::TestPki pki;
  testsupport::NatsOperatorMode op;
  std::string user_seed, user_public, seed_file, token_file;
  std::string dir;

 private:
  // The directory comes first because every path below is built from it. A constructor cannot use
  // gtest's fatal asserts, so a fixture that cannot be made aborts the whole binary.
  Fixtures() {
    dir = testsupport::TempDir();
    auto made = testsupport::MakeTestPki(dir + "/pki");
    if (!made) std::abort();
    pki = *made;
    auto mode = testsupport::MakeNatsOperatorMode(dir);
    if (!mode) std::abort();
    op = *mode;
    user_seed = *nats::NewSeed('U');
    user_public = *nats::PublicKeyFromSeed(user_seed);
    seed_file = dir + "/user.nk";
    token_file = dir + "/nats.token";
    // The files end in a newline that is not part of the secret: the server is configured with
    // kToken alone.
    if (!testsupport::WriteSecretFile(seed_file, user_seed + "\n") ||
        !testsupport::WriteSecretFile(token_file, kToken + "\n")) {
      std::abort();
    }
  }
};

// Every secret of the fixtures: none may appear in any line or error.
std::vector<std::string> Secrets() {
  const Fixtures& f = Fixtures::Get();
  // A secret added to the fixtures has to be added here too, or no test will look for it.
  return {kToken, f.user_seed, f.op.user_seed, f.op.user_jwt,
          f.op.account_seed};
}

// Searches for each secret as a plain substring. An empty secret would be found at position 0 of
// any text and fail every check, so each entry must have content.
void ExpectNoSecret(const std::string& text) {
  for (const std::string& secret : Secrets()) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

// The CA path is passed on only with verify, when the server must check client certificates
// against it; otherwise that field stays empty.
std::string TlsBlock(const std::string& cert, const std::string& key,
                     bool verify = false) {
  const Fixtures& f = Fixtures::Get();
  return testsupport::NatsTlsConfig(
      {cert, key, verify ? f.pki.ca_cert : std::string(), verify});
}

std::string GoodTls() {
  const Fixtures& f = Fixtures::Get();
  return TlsBlock(f.pki.server_cert, f.pki.server_key);
}

// Both sides are functions run inside the loop. The client's change is applied after the config
// has received the running server's URL, which lets a row edit that URL.
struct StartCase {
  std::string name;
  std::function<std::string()> server;  // the server's configuration
  std::function<void(config::NATSConfig&)> client;
  // Empty: the service starts. Otherwise a text its error must hold.
  std::string refused_with;
};

TEST(NatsSecurityTest, StartsOrIsRefusedWithTheReason) {
  const Fixtures& f = Fixtures::Get();
  // The expected texts are fragments, not whole messages, and several are OpenSSL's own wording.
  // The mutual TLS refusal speaks of a connection ended after the handshake because in TLS 1.3 the
  // client can finish its side before the server has judged its certificate.
  const std::vector<StartCase> cases = {
      {"TLS with the CA", GoodTls,
       [&](config::NATSConfig& n) { n.TLSCA = f.pki.ca_cert; }, ""},
      {"TLS with a name to expect", GoodTls,
       [&](config::NATSConfig& n) {
         n.TLSCA = f.pki.ca_cert;
         n.TLSServerName = "nats.test";
       },
       ""},
      {"wrong CA", GoodTls,
       [&](config::NATSConfig& n) { n.TLSCA = f.pki.other_ca_cert; },
       "unable to get local issuer certificate"},
      {"expired certificate",
       [&] { return TlsBlock(f.pki.expired_cert, f.pki.expired_key); },
       [&](config::NATSConfig& n) { n.TLSCA = f.pki.ca_cert; },
       "certificate has expired"},
      {"self-signed certificate",
       [&] { return TlsBlock(f.pki.self_signed_cert, f.pki.self_signed_key); },
       [&](config::NATSConfig& n) { n.TLSCA = f.pki.ca_cert; },
       "self-signed certificate"},
      {"address not in the certificate",
       [&] { return TlsBlock(f.pki.wrong_name_cert, f.pki.wrong_name_key); },
       [&](config::NATSConfig& n) { n.TLSCA = f.pki.ca_cert; },
       "IP address mismatch"},
      {"name not in the certificate", GoodTls,
       [&](config::NATSConfig& n) {
         n.TLSCA = f.pki.ca_cert;
         n.TLSServerName = "elsewhere.test";
       },
       "hostname mismatch"},
      {"tls URL against a plain server", [] { return std::string(); },
       [](config::NATSConfig& n) {
         n.URL.replace(0, n.URL.find("://"), "tls");
       },
       "offers no TLS"},
      {"mutual TLS",
       [&] { return TlsBlock(f.pki.server_cert, f.pki.server_key, true); },
       [&](config::NATSConfig& n) {
         n.TLSCA = f.pki.ca_cert;
         n.TLSCert = f.pki.client_cert;
         n.TLSKey = f.pki.client_key;
       },
       ""},
      {"mutual TLS without the client certificate",
       [&] { return TlsBlock(f.pki.server_cert, f.pki.server_key, true); },
       [&](config::NATSConfig& n) { n.TLSCA = f.pki.ca_cert; },
       "ended the connection after the TLS handshake"},
      {"token file", [] { return testsupport::NatsTokenConfig(kToken); },
       [&](config::NATSConfig& n) { n.TokenFile = f.token_file; }, ""},
      {"wrong token", [] { return testsupport::NatsTokenConfig("other"); },
       [&](config::NATSConfig& n) { n.TokenFile = f.token_file; },
       "Authorization Violation"},
      {"token in the URL", [] { return testsupport::NatsTokenConfig("other"); },
       [](config::NATSConfig& n) {
         n.URL.insert(n.URL.find("://") + 3, kToken + "@");
       },
       "Authorization Violation"},
      {"nkey seed",
       [&] { return testsupport::NatsNkeyUsersConfig({f.user_public}); },
       [&](config::NATSConfig& n) { n.NKeySeed = f.seed_file; }, ""},
      {"nkey seed of another user",
       [&] {
         // The key of a seed made on the spot, so the fixture's seed file cannot match the one
         // user on the list.
         return testsupport::NatsNkeyUsersConfig(
             {*nats::PublicKeyFromSeed(*nats::NewSeed('U'))});
       },
       [&](config::NATSConfig& n) { n.NKeySeed = f.seed_file; },
       "Authorization Violation"},
      {"credentials file", [&] { return f.op.config; },
       [&](config::NATSConfig& n) { n.Credentials = f.op.creds_file; }, ""},
      {"no credentials in operator mode", [&] { return f.op.config; },
       [](config::NATSConfig&) {}, "Authorization Violation"},
      {"token and TLS together",
       [&] { return GoodTls() + "\n" + testsupport::NatsTokenConfig(kToken); },
       [&](config::NATSConfig& n) {
         // The server's configuration is the TLS and token blocks joined by a newline, so the
         // client needs both settings to get in.
         n.TLSCA = f.pki.ca_cert;
         n.TokenFile = f.token_file;
       },
       ""},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = testsupport::StartNatsWithConfig(c.server());
    // Fatal for the whole test: if one server does not start, the remaining rows are not run.
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    config::Config cfg =
        TestConfig(testsupport::UniqueName("SEC"), (*server)->Url());
    c.client(cfg.NATS);
    // Declared before the logger and the client, so it is destroyed after both and can still take
    // lines while they shut down.
    LogSink sink;
    logging::Logger logger(sink.Options());
    nats::JetStreamOptions options;
    options.request_wait = 2s;
    auto js = nats::ProvideJetStream(cfg, logger, options);
    // One text serves the printout, the search for secrets and the comparison, whether the start
    // worked or not.
    const std::string line = js ? std::string("started") : js.error().Message();
    std::printf("%-45s %s\n", c.name.c_str(), line.c_str());
    ExpectNoSecret(line);
    for (const std::string& raw : sink.Raw()) ExpectNoSecret(raw);
    if (c.refused_with.empty()) {
      EXPECT_TRUE(js.has_value()) << line;
      continue;
    }
    ASSERT_FALSE(js.has_value());
    // The address must follow directly after "at", so a scheme or a token left in front of it
    // would fail here.
    EXPECT_TRUE(line.starts_with("failed to connect to NATS at 127.0.0.1:"))
        << line;
    EXPECT_NE(line.find(c.refused_with), std::string::npos) << line;
  }
}

TEST(NatsSecurityTest, UnreadableFilesNameTheirKey) {
  const Fixtures& f = Fixtures::Get();
  const std::string missing = f.dir + "/missing.pem";
  // A row gives a change and the beginning of the message it must cause. The nkey row differs: its
  // file exists but holds a token instead of a seed, so the message names key and path and then a
  // reason of its own, not "cannot read".
  const std::vector<
      std::pair<std::function<void(config::NATSConfig&)>, std::string>>
      cases = {
          {[&](config::NATSConfig& n) { n.TLSCA = missing; },
           "nats.tls_ca: cannot read " + missing},
          {[&](config::NATSConfig& n) {
             // The certificate is a good one, so that the key is the only file that cannot be
             // read.
             n.TLSCert = f.pki.client_cert;
             n.TLSKey = missing;
           },
           "nats.tls_key: cannot read " + missing},
          {[&](config::NATSConfig& n) { n.Credentials = missing; },
           "nats.credentials: cannot read " + missing},
          {[&](config::NATSConfig& n) { n.NKeySeed = f.token_file; },
           "nats.nkey_seed " + f.token_file + ": "},
          {[&](config::NATSConfig& n) { n.TokenFile = missing; },
           "nats.token_file: cannot read " + missing},
      };
  for (const auto& [change, want] : cases) {
    // No server is started for this test. The expected message has no "at" and address, unlike
    // that of a refused connection in the test above.
    config::Config cfg = TestConfig("UNUSED", "nats://127.0.0.1:1");
    change(cfg.NATS);
    LogSink sink;
    logging::Logger logger(sink.Options());
    auto js = nats::ProvideJetStream(cfg, logger);
    ASSERT_FALSE(js.has_value()) << want;
    EXPECT_TRUE(
        js.error().Message().starts_with("failed to connect to NATS: " + want))
        << js.error().Message();
    ExpectNoSecret(js.error().Message());
  }
}

// A server restart with each way of logging in: the lost connection's line
// gives a reason, the regained one shows host and port only, and no line
// holds a secret.
TEST(NatsSecurityTest, ReconnectLinesWithEachLogin) {
  const Fixtures& f = Fixtures::Get();
  // The setup also receives the port, because the row with the token in the URL writes a whole new
  // URL instead of changing one field.
  const std::vector<
      std::pair<std::string, std::function<void(config::Config&, int port)>>>
      logins = {
          {testsupport::NatsTokenConfig(kToken),
           [&](config::Config& c, int) { c.NATS.TokenFile = f.token_file; }},
          {testsupport::NatsTokenConfig(kToken),
           [&](config::Config& c, int port) {
             c.NATS.URL =
                 "nats://" + kToken + "@127.0.0.1:" + std::to_string(port);
           }},
          {testsupport::NatsNkeyUsersConfig({f.user_public}),
           [&](config::Config& c, int) { c.NATS.NKeySeed = f.seed_file; }},
          {f.op.config, [&](config::Config& c,
                            int) { c.NATS.Credentials = f.op.creds_file; }},
      };
  for (const auto& [server_config, login] : logins) {
    auto server =
        testsupport::StartNatsWithConfig(GoodTls() + "\n" + server_config);
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    // Read before the restart and compared with the logged address afterwards, so the server has
    // to come back on the same port.
    const int port = (*server)->port();
    config::Config cfg =
        TestConfig(testsupport::UniqueName("SEC_RE"), (*server)->Url());
    cfg.NATS.TLSCA = f.pki.ca_cert;
    login(cfg, port);
    // The first two rows share one server configuration, so the "@" in the URL tells them apart.
    // Other rows are named by at most the first 40 characters of their configuration; substr
    // accepts a shorter one.
    SCOPED_TRACE(cfg.NATS.URL.find('@') != std::string::npos
                     ? "token in the URL"
                     : server_config.substr(0, 40));
    LogSink sink;
    {
      // The inner scope ends the client and the logger before the raw lines are searched below, so
      // whatever they log while closing is searched too.
      logging::Logger logger(sink.Options());
      auto js = nats::ProvideJetStream(cfg, logger);
      ASSERT_TRUE(js.has_value()) << js.error().Message();
      ASSERT_TRUE((*server)->Restart().has_value());
      // Waits for the reconnect line before reading the disconnect line, which comes earlier, so
      // both can be looked up without further waiting.
      ASSERT_TRUE(sink.WaitFor("NATS reconnected", 1, 15s));
      auto lost = sink.With("NATS disconnected");
      ASSERT_EQ(lost.size(), 1u);
      // A missing field reads as the empty string, so this fails for an absent reason as well as
      // for an empty one.
      EXPECT_FALSE(lost[0].value("error", "").empty());
      auto back = sink.With("NATS reconnected");
      EXPECT_EQ(back[0].value("url", ""), "127.0.0.1:" + std::to_string(port));
      std::printf("%s\n%s\n", lost[0].dump().c_str(), back[0].dump().c_str());
    }
    for (const std::string& raw : sink.Raw()) ExpectNoSecret(raw);
  }
}

// A server that comes back on the same port refusing the service: the
// client gives up on a refused login at once, and retries a refused
// certificate without end; either way the service says why, and /readyz's
// NATS state carries the reason.
TEST(NatsSecurityTest, AServerThatComesBackRefusingIsNamedWithItsReason) {
  const Fixtures& f = Fixtures::Get();
  // The error is looked for anywhere in a log line's reason, while the state must be the beginning
  // of the connection status.
  const struct {
    std::string name;
    std::string before, after;  // the server's configurations
    bool tls;
    std::string line, error, state;
  } cases[] = {
      {"a login refused", testsupport::NatsTokenConfig(kToken),
       testsupport::NatsTokenConfig("a-new-token"), false,
       "NATS connection closed for good", "Authorization Violation",
       "closed: Authorization Violation"},
      {"a certificate expired", GoodTls(),
       TlsBlock(f.pki.expired_cert, f.pki.expired_key), true,
       "NATS reconnect refused", "certificate has expired",
       "reconnecting: SSL handshake error: 10:certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = testsupport::StartNatsWithConfig(c.before);
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    const int port = (*server)->port();
    config::Config cfg =
        TestConfig(testsupport::UniqueName("SEC_BACK"), (*server)->Url());
    if (c.tls) {
      cfg.NATS.TLSCA = f.pki.ca_cert;
    } else {
      cfg.NATS.TokenFile = f.token_file;
    }
    LogSink sink;
    logging::Logger logger(sink.Options());
    auto js = nats::ProvideJetStream(cfg, logger);
    ASSERT_TRUE(js.has_value()) << js.error().Message();

    // The old server has to be gone before the next one starts, because both use the same port and
    // the client only knows that address.
    ASSERT_TRUE((*server)->Stop().has_value());
    testsupport::NatsServerOptions same_port;
    same_port.port = port;
    auto other = testsupport::StartNatsWithConfig(c.after, same_port);
    ASSERT_TRUE(other.has_value()) << other.error().Message();

    // The reason comes in the line of the lost connection when the server
    // is already back when that line is made, else in a later line.
    nlohmann::ordered_json line;
    // The client notices the change in its own time, so the log is polled, with 30 seconds as the
    // limit.
    const auto until = Clock::now() + 30s;
    while (line.is_null() && Clock::now() < until) {
      // The list holds its own strings for as long as the loop runs, so the string_view stays
      // valid in the body.
      for (const std::string_view msg :
           {c.line, std::string("NATS disconnected")}) {
        for (const auto& e : sink.With(msg)) {
          // Only a line with the expected reason counts. A disconnect line that merely reports the
          // lost connection is passed over and the polling goes on.
          if (e.value("error", "").find(c.error) != std::string::npos) line = e;
        }
      }
      if (line.is_null()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(line.is_null()) << "no line with " << c.error;
    // The first star unwraps the result, the second the pointer in it. The status is read after
    // the log line has appeared, when the client has already met the refusal.
    core::Status status = nats::ConnectionStatus(**js);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().Message().starts_with(c.state))
        << status.error().Message();
    std::printf("%s\n/readyz nats: %s\n", line.dump().c_str(),
                status.error().Message().c_str());
    // Covers every line of the case, from the first login to the refusal, not just the one that
    // was matched.
    for (const std::string& raw : sink.Raw()) ExpectNoSecret(raw);
  }
}

}  // namespace
}  // namespace natstest
