#include "internal/infra/nats/client_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nats {
namespace {

TEST(ClientErrorTest, ServerAddress) {
  struct Case {
    std::string name, input, want;
  };
  const std::vector<Case> cases = {
      {"user and password", "nats://app:S3cr3t@10.0.0.1:4222", "10.0.0.1:4222"},
      {"token", "tls://TokS3cret42@127.0.0.1:37257", "127.0.0.1:37257"},
      {"no user info", "nats://10.0.0.1:4222", "10.0.0.1:4222"},
      {"at sign in password", "nats://app:p@ss@host:4222", "host:4222"},
      {"no scheme", "app:pw@host:4222", "host:4222"},
      {"IPv6 host", "nats://u:p@[::1]:4222/", "[::1]:4222"},
      {"at sign only in path", "nats://host:4222/a@b", "host:4222"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServerAddress(c.input), c.want);
  }
}

TEST(ClientErrorTest, RedactMasksEveryConfiguredSecretWhereItStands) {
  ClientErrors errors(
      "nats://a:pw1@h1:4222, nats://telegram:telegram@h2:4222, "
      "nats://TokS3cret42@h3:4222",
      {"file-token-9"});
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"echo of the first URL", "dial a:pw1@h1 failed", "dial xxxxx@h1 failed"},
      {"echo of the second URL", "bad url 'nats://telegram:telegram@h2:4222'",
       "bad url 'nats://xxxxx@h2:4222'"},
      {"a token in the URL", "nats://TokS3cret42@h3:4222 refused",
       "nats://xxxxx@h3:4222 refused"},
      {"a token from a file", "token file-token-9 refused",
       "token xxxxx refused"},
      {"the letters in other text stay",
       "consumer \"telegram-consumer\" not found, pw1 elsewhere",
       "consumer \"telegram-consumer\" not found, pw1 elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errors.Redact(c.text), c.want);
  }
  EXPECT_EQ(ClientErrors("nats://h:4222").Redact("timeout"), "timeout");
}

TEST(ClientErrorTest, CodeOf) {
  struct Case {
    std::string name;
    natsStatus s;
    jsErrCode jerr;
    core::Code want;
  };
  const std::vector<Case> cases = {
      {"timeout", NATS_TIMEOUT, jsErrCode(0), core::Code::kTimeout},
      {"not found", NATS_NOT_FOUND, jsErrCode(0), core::Code::kNotFound},
      {"consumer not found", NATS_NOT_FOUND, JSConsumerNotFoundErr,
       core::Code::kNotFound},
      {"no stream for subject", NATS_NO_RESPONDERS, jsErrCode(10076),
       core::Code::kUnavailable},
      {"closed", NATS_CONNECTION_CLOSED, jsErrCode(0),
       core::Code::kUnavailable},
      {"stream name in use", NATS_ERR, JSStreamNameExistErr,
       core::Code::kAlreadyExists},
      {"other refusal", NATS_ERR, jsErrCode(10012), core::Code::kMessaging},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf(c.s, c.jerr), c.want);
  }
}

TEST(ClientErrorTest, FailureOf) {
  struct Case {
    std::string name;
    natsStatus s;
    jsErrCode jerr;
    core::Failure want;
  };
  const std::vector<Case> cases = {
      {"publish acknowledgement timed out", NATS_TIMEOUT, jsErrCode(0),
       core::Failure::kTransient},
      {"no stream stores the subject", NATS_NO_RESPONDERS, jsErrCode(10076),
       core::Failure::kTransient},
      {"reconnecting", NATS_CONNECTION_DISCONNECTED, jsErrCode(0),
       core::Failure::kTransient},
      {"not yet connected", NATS_NOT_YET_CONNECTED, jsErrCode(0),
       core::Failure::kTransient},
      {"closed", NATS_CONNECTION_CLOSED, jsErrCode(0),
       core::Failure::kTransient},
      {"reconnect buffer full", NATS_INSUFFICIENT_BUFFER, jsErrCode(0),
       core::Failure::kTransient},
      {"over the maximum payload", NATS_MAX_PAYLOAD, jsErrCode(0),
       core::Failure::kPermanent},
      {"over the stream's message size", NATS_ERR,
       JSStreamMessageExceedsMaximumErr, core::Failure::kPermanent},
      {"refused by the server", NATS_ERR, jsErrCode(10012),
       core::Failure::kTelegram},
      {"invalid argument", NATS_INVALID_ARG, jsErrCode(0),
       core::Failure::kTelegram},
  };
  const ClientErrors errors("nats://127.0.0.1:4222");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureOf(c.s, c.jerr), c.want);
    core::Error err = errors.FromStatus(c.s, c.jerr);
    EXPECT_EQ(err.failure(), c.want);
    EXPECT_EQ(err.dependency(),
              c.want == core::Failure::kTransient ? "nats" : "");
  }
}

}  // namespace
}  // namespace nats
