// Proves the fixtures of secure connections with the plain NATS client: a
// server of each kind (TLS, mutual TLS, token, nkey users, operator mode)
// takes the client that holds what it wants and refuses one that does not.
// Each refusal prints the client's status and last error text, the words a
// service log line would quote.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/infra/nats/nkey.h"
#include "tests/support/nats_auth.h"
#include "tests/support/servers.h"
#include "tests/support/test_pki.h"

namespace testsupport {
namespace {

// Tries the test servers by connecting to them with the NATS C client and judging the status that
// comes back. A test builds a server configuration, starts a server with StartOrFail, and hands
// Connect a ClientSetup that adds the client's side to otherwise fixed options. Connect returns an
// Outcome, which owns the connection if one was made, and ExpectRefused demands a failed one and
// prints its reason. The certificates are made once for the suite and shared through pki_. The
// deleters let unique_ptr free the C library's objects on every way out of a test.
struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
struct ConnectionDeleter {
  void operator()(natsConnection* nc) const { natsConnection_Destroy(nc); }
};
struct JsDeleter {
  void operator()(jsCtx* js) const { jsCtx_Destroy(js); }
};
struct StreamInfoDeleter {
  void operator()(jsStreamInfo* si) const { jsStreamInfo_Destroy(si); }
};
using Connection = std::unique_ptr<natsConnection, ConnectionDeleter>;

// What one connection attempt came to.
struct Outcome {
  natsStatus status = NATS_OK;
  std::string text;  // nats_GetLastError, empty on success
  Connection nc;
};

using ClientSetup = std::function<natsStatus(natsOptions*)>;

// One attempt, no retry, to `url` with the options `setup` adds.
Outcome Connect(const std::string& url, const ClientSetup& setup = {}) {
  Outcome out;
  natsOptions* raw_opts = nullptr;
  out.status = natsOptions_Create(&raw_opts);
  // Owns the options before the first check, so every return frees them; unique_ptr skips the
  // deleter when creation left a null pointer. The library clones the options on connecting, so an
  // open connection does not need these.
  std::unique_ptr<natsOptions, OptionsDeleter> opts(raw_opts);
  // Each step runs only while the status is NATS_OK, so the first failure is the one reported.
  if (out.status == NATS_OK)
    out.status = natsOptions_SetURL(raw_opts, url.c_str());
  if (out.status == NATS_OK)
    out.status = natsOptions_SetTimeout(raw_opts, 5000);
  // Without this, a connection kept in an Outcome would go on retrying in the background once its
  // server went away.
  if (out.status == NATS_OK) {
    out.status = natsOptions_SetAllowReconnect(raw_opts, false);
  }
  // An empty std::function tests false, so a caller without a setup connects with the plain
  // options; calling an empty one would throw.
  if (out.status == NATS_OK && setup) out.status = setup(raw_opts);
  natsConnection* raw_nc = nullptr;
  if (out.status == NATS_OK) {
    out.status = natsConnection_Connect(&raw_nc, raw_opts);
  }
  out.nc.reset(raw_nc);
  if (out.status != NATS_OK) {
    // The library keeps its last error per thread, so it must be read here, before another library
    // call replaces it. Null is turned into an empty string because a std::string cannot be built
    // from it.
    const char* text = nats_GetLastError(nullptr);
    out.text = text != nullptr ? text : "";
  }
  return out;
}

// Expects a refusal and prints it.
void ExpectRefused(const char* what, const Outcome& o) {
  // Not fatal, so the line below is printed even for a client that got in, then with status 0 and
  // no text.
  EXPECT_NE(o.status, NATS_OK) << what << " was let in";
  std::printf("refused: %s: status %d %s: %s\n", what,
              static_cast<int>(o.status), natsStatus_GetText(o.status),
              o.text.c_str());
}

// The paths are captured by value because the returned setup runs later, when the arguments may be
// gone. With an empty hostname no expected name is set.
ClientSetup TrustCa(const std::string& ca, const std::string& hostname = {}) {
  return [ca, hostname](natsOptions* o) {
    natsStatus s = natsOptions_SetSecure(o, true);
    if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(o, ca.c_str());
    if (s == NATS_OK && !hostname.empty()) {
      s = natsOptions_SetExpectedHostname(o, hostname.c_str());
    }
    return s;
  };
}

class NatsSecurityFixtureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = MakeTestPki(TempDir());
    ASSERT_TRUE(made) << made.error().Message();
    // Copied to the heap because the result it comes from ends with this function, while the tests
    // need the paths until TearDownTestSuite.
    pki_ = new TestPki(*made);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // ASSERT macros return void and cannot be used in a function with a result. A failed start is
  // therefore recorded here and returned as null, and the caller must check for null before using
  // the server.
  static std::unique_ptr<NatsServer> StartOrFail(const std::string& config) {
    auto server = StartNatsWithConfig(config);
    EXPECT_TRUE(server) << server.error().Message();
    return server ? std::move(*server) : nullptr;
  }

  static TestPki* pki_;
};

TestPki* NatsSecurityFixtureTest::pki_ = nullptr;

TEST_F(NatsSecurityFixtureTest, TlsServerIsTrustedThroughTheTestCaOnly) {
  struct Case {
    const char* name;
    std::string cert, key;  // the server's
    ClientSetup client;
    bool want_in;
  };
  const TestPki& p = *pki_;
  // The first two rows must get in, the other six must not. A refused row spoils one side only:
  // either the server shows a bad certificate to a client with the right CA, or the server is good
  // and the client trusts or expects something else.
  const Case cases[] = {
      {"CA file", p.server_cert, p.server_key, TrustCa(p.ca_cert), true},
      {"CA file and expected name", p.server_cert, p.server_key,
       TrustCa(p.ca_cert, "nats.test"), true},
      {"other CA", p.server_cert, p.server_key, TrustCa(p.other_ca_cert),
       false},
      {"expired certificate", p.expired_cert, p.expired_key, TrustCa(p.ca_cert),
       false},
      {"self-signed certificate", p.self_signed_cert, p.self_signed_key,
       TrustCa(p.ca_cert), false},
      {"certificate for another name", p.wrong_name_cert, p.wrong_name_key,
       TrustCa(p.ca_cert), false},
      {"expected name not in the certificate", p.server_cert, p.server_key,
       TrustCa(p.ca_cert, "elsewhere.test"), false},
      // The client turns to TLS when the server wants it, but then trusts
      // the machine's store only, which knows nothing of the test CA.
      {"system trust store only", p.server_cert, p.server_key, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The certificate is part of the server's configuration, so each row needs its own server. The
    // empty CA and false mean that no client certificate is asked for.
    auto server = StartOrFail(NatsTlsConfig({c.cert, c.key, "", false}));
    ASSERT_NE(server, nullptr);
    Outcome o = Connect(server->Url(), c.client);
    if (c.want_in) {
      EXPECT_EQ(o.status, NATS_OK) << o.text;
    } else {
      ExpectRefused(c.name, o);
    }
  }

  // And a client that wants TLS of a server that has none.
  auto plain = StartOrFail("");
  ASSERT_NE(plain, nullptr);
  ExpectRefused("TLS wanted of a plain server",
                Connect(plain->Url(), TrustCa(p.ca_cert)));
}

TEST_F(NatsSecurityFixtureTest, MutualTlsServerWantsTheClientCertificate) {
  const TestPki& p = *pki_;
  auto server = StartOrFail(
      NatsTlsConfig({p.server_cert, p.server_key, p.ca_cert, true}));
  ASSERT_NE(server, nullptr);
  const ClientSetup trust = TrustCa(p.ca_cert);
  // Capturing by reference is enough here, since Connect runs the setup before it returns.
  Outcome in = Connect(server->Url(), [&](natsOptions* o) {
    natsStatus s = trust(o);
    if (s == NATS_OK) {
      s = natsOptions_LoadCertificatesChain(o, p.client_cert.c_str(),
                                            p.client_key.c_str());
    }
    return s;
  });
  EXPECT_EQ(in.status, NATS_OK) << in.text;
  ExpectRefused("mutual TLS without a client certificate",
                Connect(server->Url(), trust));
  // A certificate the server's CA did not sign, though it names the host.
  ExpectRefused("mutual TLS with a certificate of another CA",
                Connect(server->Url(), [&](natsOptions* o) {
                  // The server is trusted as before and a complete certificate and key are sent,
                  // so what is left to refuse is the signer.
                  natsStatus s = trust(o);
                  if (s == NATS_OK) {
                    s = natsOptions_LoadCertificatesChain(
                        o, p.self_signed_cert.c_str(),
                        p.self_signed_key.c_str());
                  }
                  return s;
                }));
}

TEST_F(NatsSecurityFixtureTest, TokenServerTakesItsTokenOnlyAlsoAfterRestart) {
  const std::string token = "TokS3cret42";
  auto server = StartOrFail(NatsTokenConfig(token));
  ASSERT_NE(server, nullptr);
  // The token is copied into the returned setup, which outlives this call's parameter.
  const auto with_token = [](std::string t) -> ClientSetup {
    return [t](natsOptions* o) { return natsOptions_SetToken(o, t.c_str()); };
  };
  EXPECT_EQ(Connect(server->Url(), with_token(token)).status, NATS_OK);
  ExpectRefused("another token", Connect(server->Url(), with_token("nope")));
  ExpectRefused("no token", Connect(server->Url()));

  // The configuration file is read again: the token still holds.
  ASSERT_TRUE(server->Restart());
  // The URL is asked for again after the restart instead of being kept from before.
  EXPECT_EQ(Connect(server->Url(), with_token(token)).status, NATS_OK);
  ExpectRefused("no token after a restart", Connect(server->Url()));
}

TEST_F(NatsSecurityFixtureTest, NkeyServerTakesTheClientWithTheDerivedKey) {
  const std::string seed = nats::NewSeed('U').value();
  const std::string pub = nats::PublicKeyFromSeed(seed).value();
  const std::string seed_file = TempDir() + "/user.nk";
  ASSERT_TRUE(WriteSecretFile(seed_file, seed + "\n"));
  // A valid user seed that is never put in the server's list, for the two refusals below.
  const std::string stranger_seed = nats::NewSeed('U').value();
  const std::string stranger_file = TempDir() + "/stranger.nk";
  ASSERT_TRUE(WriteSecretFile(stranger_file, stranger_seed + "\n"));

  auto server = StartOrFail(NatsNkeyUsersConfig({pub}));
  ASSERT_NE(server, nullptr);
  const auto with_nkey = [](std::string key, std::string file) -> ClientSetup {
    return [key, file](natsOptions* o) {
      return natsOptions_SetNKeyFromSeed(o, key.c_str(), file.c_str());
    };
  };
  Outcome in = Connect(server->Url(), with_nkey(pub, seed_file));
  EXPECT_EQ(in.status, NATS_OK) << in.text;
  // Key and seed belong together here, so the signature is good and the refusal rests on the user
  // list alone.
  ExpectRefused(
      "an nkey the server does not know",
      Connect(server->Url(),
              with_nkey(nats::PublicKeyFromSeed(stranger_seed).value(),
                        stranger_file)));
  // The key is on the list this time; what gives the client away is the signature over the
  // server's nonce, made with the wrong seed.
  ExpectRefused("the known key signed by another seed",
                Connect(server->Url(), with_nkey(pub, stranger_file)));
}

TEST_F(NatsSecurityFixtureTest, OperatorModeTakesTheCredsFileWithJetStream) {
  auto mode = MakeNatsOperatorMode(TempDir());
  ASSERT_TRUE(mode) << mode.error().Message();
  auto server = StartOrFail(mode->config);
  ASSERT_NE(server, nullptr);

  Outcome in = Connect(server->Url(), [&](natsOptions* o) {
    // A creds file holds both the user's JWT and its seed, so the second file name stays null.
    return natsOptions_SetUserCredentialsFromFiles(o, mode->creds_file.c_str(),
                                                   nullptr);
  });
  ASSERT_EQ(in.status, NATS_OK) << in.text;
  jsCtx* raw_js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&raw_js, in.nc.get(), nullptr), NATS_OK);
  // Declared after the connection it was made from, so it is destroyed first.
  std::unique_ptr<jsCtx, JsDeleter> js(raw_js);
  const std::string name = UniqueName("OPMODE");
  // The wildcard takes one or more further tokens, so the publish to name + ".x" below lands in
  // this stream.
  const std::string subject = name + ".>";
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig cfg;
  // Must come before the fields are set, because it resets the whole struct. The struct then only
  // borrows name and subjects, which have to live until js_AddStream returns.
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  jsStreamInfo* raw_si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  ASSERT_EQ(js_AddStream(&raw_si, js.get(), &cfg, nullptr, &jerr), NATS_OK)
      << nats_GetLastError(nullptr) << " (" << jerr << ")";
  std::unique_ptr<jsStreamInfo, StreamInfoDeleter> si(raw_si);
  jsPubAck* ack = nullptr;
  ASSERT_EQ(js_Publish(&ack, js.get(), (name + ".x").c_str(), "ZCZC", 4,
                       nullptr, &jerr),
            NATS_OK)
      << nats_GetLastError(nullptr);
  // The stream is new under a unique name, so its first message gets sequence 1. This shows that
  // the account may store data, which a login alone would not.
  EXPECT_EQ(ack->Sequence, 1u);
  jsPubAck_Destroy(ack);

  ExpectRefused("operator mode without credentials", Connect(server->Url()));
  // A user the server's operator never vouched for.
  auto other = MakeNatsOperatorMode(TempDir());
  ASSERT_TRUE(other);
  // These credentials are complete and well formed, but their chain of signatures ends at a
  // different operator.
  ExpectRefused("operator mode with another operator's user",
                Connect(server->Url(), [&](natsOptions* o) {
                  return natsOptions_SetUserCredentialsFromFiles(
                      o, other->creds_file.c_str(), nullptr);
                }));
}

}  // namespace
}  // namespace testsupport
