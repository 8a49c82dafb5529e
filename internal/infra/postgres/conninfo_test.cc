#include "internal/infra/postgres/conninfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/infra/postgres/repository.h"

namespace postgres {
namespace {

TEST(StripPoolParamsTest, RemovesOnlyPoolKeys) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"url without query", "postgres://u:p@h:5432/db",
       "postgres://u:p@h:5432/db"},
      {"url with only pool keys",
       "postgres://u:p@h/db?pool_max_conns=50&pool_min_conns=5",
       "postgres://u:p@h/db"},
      {"url keeps other parameters in order",
       "postgresql://h/db?sslmode=disable&pool_max_conns=50&"
       "application_name=x&pool_max_conn_lifetime=1h",
       "postgresql://h/db?sslmode=disable&application_name=x"},
      {"keyword form",
       "host=h pool_max_conns=50 dbname=db  pool_health_check_period=1m",
       "host=h dbname=db"},
      {"keyword form keeps quoted values",
       "password='a b\\' c' pool_min_conns = 3 user=u",
       "password='a b\\' c' user=u"},
      {"a key merely containing pool_ stays", "host=h xpool_a=1",
       "host=h xpool_a=1"},
      {"a question mark in the password starts no query",
       "postgresql://u:pw?x&pool_max_conns=1@h/db?pool_min_conns=2",
       "postgresql://u:pw?x&pool_max_conns=1@h/db"},
      {"malformed keyword form is left to libpq", "host=h pool_max_conns",
       "host=h pool_max_conns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripPoolParams(c.input), c.want);
  }
}

TEST(ParseConnStringTest, ParseErrorsNeverShowThePassword) {
  struct Case {
    std::string name;
    std::string input;
    std::string secret;  // no part of the message may hold it
  };
  const std::vector<Case> cases = {
      {"bad percent encoding", "postgresql://app:S3cr%zzPW@127.0.0.1/db",
       "S3cr"},
      {"unclosed IPv6 host echoes the whole URI",
       "postgresql://app:S3cr3tPW@[::1/db", "S3cr3tPW"},
      {"unquoted blank splits the password",
       "host=127.0.0.1 password=S3cr 3tPW user=app", "3tPW"},
      {"unterminated quote", "host=127.0.0.1 password='S3cr3tPW", "S3cr3tPW"},
      {"quote inside a quoted password",
       "host=127.0.0.1 password='S3c'r3tPW' dbname=d", "r3tPW"},
      {"quote and equals sign inside a quoted password",
       "host=127.0.0.1 password='S3c'r3tPW=x' dbname=d", "r3tPW"},
      {"unquoted password with a blank and an equals sign",
       "host=127.0.0.1 password=S3cr 3tPW=x dbname=d", "3tPW"},
      {"password as URL parameter with a bad key",
       "postgresql://127.0.0.1/db?password=S3cr3tPW&bogus=1", "S3cr3tPW"},
      {"short password before an unencoded @ in the host",
       "postgresql://app:p%@h@st/db", "p%"},
      {"question mark in a malformed password", "postgresql://app:S3?c%@h/db",
       "S3?c"},

  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<ConnInfo> info = ParseConnString(c.input);
    ASSERT_FALSE(info.has_value());
    EXPECT_TRUE(info.error().Is(core::Code::kInvalidArgument));
    EXPECT_FALSE(info.error().Message().empty());
    EXPECT_EQ(info.error().Message().find(c.secret), std::string::npos)
        << info.error().Message();
  }
}

TEST(ParseConnStringTest, AcceptsBothFormsAndRedactsTheirPassword) {
  struct Case {
    std::string name;
    std::string input;
    std::string conninfo;
    int connect_timeout;
  };
  const std::vector<Case> cases = {
      {"url", "postgres://app:S3cr3tPW@127.0.0.1:5/db?pool_max_conns=50",
       "postgres://app:S3cr3tPW@127.0.0.1:5/db", 0},
      {"url with time-out",
       "postgres://app:S3cr3tPW@127.0.0.1/db?connect_timeout=1",
       "postgres://app:S3cr3tPW@127.0.0.1/db?connect_timeout=1", 2},
      {"keyword form",
       "host=127.0.0.1 password=S3cr3tPW pool_max_conns=50 connect_timeout=7",
       "host=127.0.0.1 password=S3cr3tPW connect_timeout=7", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<ConnInfo> info = ParseConnString(c.input);
    ASSERT_TRUE(info.has_value()) << info.error().Message();
    EXPECT_EQ(info->conninfo, c.conninfo);
    EXPECT_EQ(info->connect_timeout.count(), c.connect_timeout);
    // An echo of the string itself shows no password.
    EXPECT_EQ(info->redactor.Redact(c.input).find("S3cr3tPW"),
              std::string::npos);
  }
}

TEST(ParseConnStringTest, MasksThePasswordWhereItStandsAndNowhereElse) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // the parse error's message
  };
  const std::vector<Case> cases = {
      {"misspelt scheme",
       "postgress://telegram:Zq9SecretPw@127.0.0.1:22404/telegrams",
       "missing \"=\" after "
       "\"postgress://telegram:xxxxx@127.0.0.1:22404/telegrams\" in connection "
       "info string"},
      {"scheme without colon",
       "postgres//telegram:Zq9SecretPw@127.0.0.1:22404/telegrams",
       "missing \"=\" after "
       "\"postgres//telegram:xxxxx@127.0.0.1:22404/telegrams\" in connection "
       "info string"},
      {"unknown scheme and unclosed host", "post://telegram:Zq9SecretPw@[::1",
       "missing \"=\" after \"post://telegram:xxxxx@[::1\" in connection info "
       "string"},
      {"unclosed host of a URL, user named like the password",
       "postgresql://telegram:telegram@[::1/telegrams",
       "end of string reached when looking for matching \"]\" in IPv6 host "
       "address in URI: \"postgresql://telegram:xxxxx@[::1/telegrams\""},
      {"the keyword after the password stays",
       "host=127.0.0.1 password=telegram dbname",
       "missing \"=\" after \"dbname\" in connection info string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<ConnInfo> info = ParseConnString(c.input);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().Message(), c.want);
  }

  // Messages after the parse: the letters of the password elsewhere stay.
  core::Result<ConnInfo> info =
      ParseConnString("postgres://telegram:telegram@127.0.0.1:5/telegrams");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  const struct {
    std::string text;
    std::string want;
  } texts[] = {
      {"ERROR: relation \"aviation.telegrams\" does not exist",
       "ERROR: relation \"aviation.telegrams\" does not exist"},
      {"password authentication failed for user \"telegram\"",
       "password authentication failed for user \"telegram\""},
      {"bad \"postgres://telegram:telegram@127.0.0.1:5/telegrams\"",
       "bad \"postgres://telegram:xxxxx@127.0.0.1:5/telegrams\""},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(info->redactor.Redact(t.text), t.want);
  }
}

// libpq takes the last of several passwords; each one is hidden, also one
// that follows the value of another directly.
TEST(ParseConnStringTest, MasksEveryPasswordOfSeveral) {
  core::Result<ConnInfo> info =
      ParseConnString("dbname=d password=\vfirstPW password=S3cr3tPW");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->redactor.Redact("token \"S3cr3tPW\" and \"firstPW\"", true),
            "token \"xxxxx\" and \"xxxxx\"");
}

// libpq decodes the password of a URL; decoded, it is hidden too, also
// where an encoded "@" in front of it makes the decoded text read otherwise.
TEST(ParseConnStringTest, MasksTheDecodedPassword) {
  core::Result<ConnInfo> info =
      ParseConnString("postgresql://a?b=%40x:S3cr%20tPW@h/db");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->redactor.Redact("token \"S3cr tPW\"", true),
            "token \"xxxxx\"");
}

TEST(ParseConnStringTest, RedactsPiecesOfAPasswordWithAnUnencodedAt) {
  // libpq takes "S3c" as the password and "r3tPW@127.0.0.1" as the host,
  // whose name then appears in connect errors.
  core::Result<ConnInfo> info =
      ParseConnString("postgres://app:S3c@r3tPW@127.0.0.1/db");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->redactor.Redact(
                "could not translate host name \"r3tPW@127.0.0.1\" to address"),
            "could not translate host name \"xxxxx@127.0.0.1\" to address");

  // libpq shows that host name percent-decoded.
  info = ParseConnString("postgres://app:S3c@r3t%21PW@127.0.0.1/db");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(
      info->redactor.Redact(
          "could not translate host name \"r3t!PW@127.0.0.1\" to address"),
      "could not translate host name \"xxxxx@127.0.0.1\" to address");
}

// Passwords made of the mask's letter once made each masking pass grow the
// text by the mask's length for every letter.
TEST(ParseConnStringTest, MaskOfPasswordsOfTheMaskLetterStaysSmall) {
  core::Result<ConnInfo> info = ParseConnString(
      "host=h password=x password=xx password='xxx' password=xxxx "
      "password=xxxxxx password=xxxxxxx password=xxxxxxxxx");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  const std::string text = "auth " + std::string(40, 'x') + " failed";
  const std::string masked = info->redactor.Redact(text);
  EXPECT_LE(masked.size(), text.size()) << masked;
  EXPECT_TRUE(masked.starts_with("auth x")) << masked;
  EXPECT_TRUE(masked.ends_with("x failed")) << masked;
}

TEST(InsertStatementTest, IsTheExactText) {
  EXPECT_EQ(kInsertTelegramSQL.size(), 367u);
  EXPECT_TRUE(kInsertTelegramSQL.starts_with("\n\t\tINSERT INTO "));
  EXPECT_TRUE(kInsertTelegramSQL.ends_with("DO NOTHING\n\t"));
}

}  // namespace
}  // namespace postgres
