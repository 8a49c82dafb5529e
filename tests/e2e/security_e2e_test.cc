// The real binary logging in to a NATS server of its own with a token from
// a file: no line of a whole run (start, telegrams, a server restart, stop)
// shows a secret, and a server that comes back refusing the login ends the
// service with the reason.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/service_fixture.h"
#include "tests/support/nats_auth.h"

namespace e2e {
namespace {

const std::string kNatsToken = "NatsTok3n-e2e-7f1c";
const std::string kScrapeToken = "Scrap3Tok-e2e-9a2d";

class SecurityTest : public ServiceTest {
 protected:
  // A server wanting kNatsToken, and the service's configuration logging in
  // with it from a file.
  void SetUp() override {
    ServiceTest::SetUp();
    auto server = testsupport::StartNatsWithConfig(
        testsupport::NatsTokenConfig(kNatsToken));
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    ASSERT_TRUE(
        testsupport::WriteSecretFile(cwd_ + "/nats.token", kNatsToken + "\n"));
    ASSERT_TRUE(testsupport::WriteSecretFile(cwd_ + "/scrape.token",
                                             kScrapeToken + "\n"));
    extra_config_ = "\n[http]\nlisten = \"127.0.0.1:0\"\ntoken_file = \"" +
                    cwd_ + "/scrape.token\"\n";
  }

  // The server's URL with the token, for the test's own client.
  std::string PeerUrl() const {
    return "nats://" + kNatsToken +
           "@127.0.0.1:" + std::to_string(server_->port());
  }

  std::unique_ptr<ChildProcess> Start() {
    WriteConfig(server_->Url(), pg_->Url());
    // The token file belongs to [nats]; the written configuration ends with
    // [http], so it goes in by a line of its own after [nats]'s url.
    std::string path = cwd_ + "/configs/config.e2e.toml";
    std::string text = ReadFile(path);
    const std::string url_line = "url = \"" + server_->Url() + "\"\n";
    text.replace(text.find(url_line), url_line.size(),
                 url_line + "token_file = \"" + cwd_ + "/nats.token\"\n");
    WriteFile(path, text);
    auto p = Run({"listen"});
    EXPECT_TRUE(p->WaitForStderr("Started consuming messages", 20s))
        << p->Stdout() << p->Stderr();
    return p;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }

  static void ExpectNoSecret(const std::string& output) {
    for (const std::string& secret : {kNatsToken, kScrapeToken}) {
      EXPECT_EQ(output.find(secret), std::string::npos) << secret << " in:\n"
                                                        << output;
    }
  }

  std::unique_ptr<testsupport::NatsServer> server_;
};

TEST_F(SecurityTest, NoLineOfAWholeRunShowsASecret) {
  NatsPeer peer(PeerUrl());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  auto service = Start();
  const std::vector<std::string> ids = NewIds(4);
  PublishNumbered(peer, "before", {ids[0], ids[1]});
  ASSERT_TRUE(Eventually([&] { return RowCount(ids[1]) == 1; }, 20s));

  ASSERT_TRUE(server_->Restart().has_value());
  ASSERT_TRUE(service->WaitForStderr("NATS reconnected", 20s))
      << service->Stderr();
  NatsPeer again(PeerUrl());
  PublishNumbered(again, "after", {ids[2], ids[3]});
  ASSERT_TRUE(Eventually([&] { return RowCount(ids[3]) == 1; }, 20s));
  ExpectCleanStop(*service);

  const std::string out = service->Stdout() + service->Stderr();
  EXPECT_NE(out.find("\"msg\":\"NATS disconnected\""), std::string::npos);
  EXPECT_NE(out.find("\"url\":\"127.0.0.1:" + std::to_string(server_->port())),
            std::string::npos)
      << out;
  ExpectNoSecret(out);
}

TEST_F(SecurityTest, AServerBackRefusingTheLoginEndsTheServiceWithTheReason) {
  NatsPeer peer(PeerUrl());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  auto service = Start();
  const int port = server_->port();
  ASSERT_TRUE(server_->Stop().has_value());
  testsupport::NatsServerOptions same_port;
  same_port.port = port;
  auto other = testsupport::StartNatsWithConfig(
      testsupport::NatsTokenConfig("another-token"), same_port);
  ASSERT_TRUE(other.has_value()) << other.error().Message();

  EXPECT_EQ(service->Wait(60s), 1) << service->Stderr();
  const std::string out = service->Stdout() + service->Stderr();
  EXPECT_NE(out.find("NATS connection closed for good"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Connection Closed: Authorization Violation"),
            std::string::npos)
      << out;
  std::printf("%s\n", service->Stdout().c_str());
  ExpectNoSecret(out);
}

}  // namespace
}  // namespace e2e
