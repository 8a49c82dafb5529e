/*
 * Tests the bearer check on hand-built request heads, and the token reader on real files in a
 * temporary directory. Both the accepted and the refused forms are listed, and error messages are
 * compared in full, which also proves that no file content slips into them.
 */
#include "internal/infra/http/bearer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/servers.h"

namespace httpd {
namespace {

// Each header passed in brings its own leading line end, and the result has none at its close,
// which is the form HeaderValue expects.
std::string Head(const std::string& headers) {
  return "GET /metrics HTTP/1.1\r\nHost: x" + headers;
}

TEST(BearerCheckTest, Allows) {
  const BearerCheck check("s3cret-Token");
  struct Case {
    std::string name, head;
    bool want;
  };
  // The refused rows each break one step of the check. "Bearers3cret-Token" has the right first
  // six letters but no blank after them; "X-Authorization" fails because the whole header name is
  // compared; the request line is skipped before headers are searched.
  const Case cases[] = {
      {"the token", Head("\r\nAuthorization: Bearer s3cret-Token"), true},
      {"scheme and name in any case",
       Head("\r\nauthorization: bearer s3cret-Token"), true},
      {"white space around", Head("\r\nAuthorization:   Bearer  s3cret-Token "),
       true},
      {"among other headers",
       Head("\r\nAccept: */*\r\nAuthorization: Bearer s3cret-Token\r\nX: y"),
       true},
      {"no header", Head(""), false},
      {"wrong token", Head("\r\nAuthorization: Bearer s3cret-Tokem"), false},
      {"a prefix of it", Head("\r\nAuthorization: Bearer s3cret"), false},
      {"longer", Head("\r\nAuthorization: Bearer s3cret-Token2"), false},
      {"token in another case", Head("\r\nAuthorization: Bearer S3CRET-TOKEN"),
       false},
      {"no scheme", Head("\r\nAuthorization: s3cret-Token"), false},
      {"scheme glued to the token",
       Head("\r\nAuthorization: Bearers3cret-Token"), false},
      {"basic scheme", Head("\r\nAuthorization: Basic s3cret-Token"), false},
      {"scheme alone", Head("\r\nAuthorization: Bearer"), false},
      {"empty token", Head("\r\nAuthorization: Bearer "), false},
      {"in another header", Head("\r\nX-Authorization: Bearer s3cret-Token"),
       false},
      {"in the request line",
       "GET /Authorization: Bearer s3cret-Token HTTP/1.1\r\nHost: x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check.Allows(c.head), c.want);
  }
}

class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::TempDir(); }

  // The stream is a temporary, so it is flushed and closed before the path is returned. Binary
  // mode keeps line ends as given, and writing to the same name again replaces the old content,
  // which the loop over "token" relies on.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(TokenFileTest, ContentWithoutTrailingLineEnds) {
  struct Case {
    std::string name, content, want;
  };
  const Case cases[] = {
      {"bare", "abc", "abc"},
      {"newline", "abc\n", "abc"},
      {"crlf and blank lines", "abc\r\n\r\n", "abc"},
      {"inner spaces kept", " a b ", " a b "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadTokenFile(Write("token", c.content));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(TokenFileTest, UnusableFilesNameTheKeyAndHideTheContent) {
  const std::string empty = Write("empty", "\n\r\n");
  const std::string missing = dir_ + "/missing";
  struct Case {
    std::string name, path, want;
  };
  // The rows reach different exits of ReadTokenFile: a missing file fails in open, a directory
  // opens for reading but fails in read, and a file of line ends alone is read well and then found
  // empty.
  const Case cases[] = {
      {"missing", missing,
       "http.token_file: cannot read " + missing +
           ": No such file or directory"},
      {"a directory", dir_,
       "http.token_file: cannot read " + dir_ + ": Is a directory"},
      {"only line ends", empty, "http.token_file " + empty + " is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadTokenFile(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(core::Code::kInvalidArgument));
    EXPECT_EQ(got.error().Message(), c.want);
  }
  if (::geteuid() != 0) {  // root reads every file
    // With all permission bits removed, open itself is refused. Root bypasses those bits, so the
    // check would fail there.
    const std::string locked = Write("locked", "s3cret");
    ::chmod(locked.c_str(), 0);
    auto got = ReadTokenFile(locked);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              "http.token_file: cannot read " + locked + ": Permission denied");
  }
}

}  // namespace
}  // namespace httpd
