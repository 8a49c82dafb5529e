// Connection-string handling and password masking: whatever surrounds a
// password in a PostgreSQL connection string or a NATS server URL, the
// password never shows in an error made from that string, nor in an echo of
// the string or of the password as the library quotes it, once masked.
//
// Input layout: one byte choosing the form, then the password, a line feed,
// the text before it, a line feed, and the text after it. The password is
// kept to bytes that do not end it in the chosen form, so that it is
// exactly what the form reads as the password, and starts with a byte that
// nothing else holds (kMark): wherever it shows, it was echoed, not made up
// of other text.
#include <libpq-fe.h>

#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "internal/infra/nats/client_error.h"
#include "internal/infra/postgres/conninfo.h"

namespace {

constexpr char kMark = '\x7f';

enum Form : uint8_t {
  kUrlUserInfo,  // postgresql://BEFORE:PASSWORD@AFTER
  kUrlQuery,     // postgresql://h/d?BEFORE&password=PASSWORD&AFTER
  kKeyValue,     // dbname=d BEFORE password=PASSWORD AFTER
  kQuoted,       // dbname=d BEFORE password='PASSWORD' AFTER
  kNatsUrl,      // nats://BEFORE:PASSWORD@AFTER, in a list of servers
  kForms
};

// Bytes that would end the password in each form. In the URL forms they
// would also end the user name in front of it; elsewhere the text in front
// may hold anything but a line feed.
std::string_view Stops(Form form) {
  switch (form) {
    case kUrlUserInfo:
      return std::string_view("@/:\n\0", 5);
    case kNatsUrl:
      return std::string_view("@/:,\n\0", 6);
    case kUrlQuery:
      return std::string_view("&#=\n\0", 5);
    case kKeyValue:
      return std::string_view(" \t\n\r\f\v'\\\0", 9);
    case kQuoted:
      return std::string_view("'\\\n\0", 4);
    default:
      return {};
  }
}

std::string Without(std::string_view text, std::string_view stops) {
  std::string out;
  for (char c : text) {
    if (stops.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

// Texts the service may build from its input: libpq's own message, then
// wrappers of it. None may show the password after masking.
void CheckHidden(std::string_view text, std::string_view password,
                 std::string_view what) {
  fuzz::Check(
      text.find(password) == std::string_view::npos, what,
      "password: " + std::string(password) + "\ntext: " + std::string(text));
}

struct OptionsDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Form form = static_cast<Form>(data[0] % kForms);
  std::string_view rest = fuzz::AsText(data + 1, size - 1);
  const auto field = [&rest]() {
    const size_t nl = rest.find('\n');
    std::string_view f = rest.substr(0, nl);
    rest =
        nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return f;
  };
  const std::string mark(1, kMark);
  const std::string password =
      mark + Without(field(), std::string(Stops(form)) + mark);
  const std::string before =
      Without(field(), (form == kUrlUserInfo || form == kNatsUrl
                            ? std::string(Stops(form))
                            : std::string("\n\0", 2)) +
                           mark);
  const std::string after = Without(rest, std::string("\0", 1) + mark);

  if (form == kNatsUrl) {
    const std::string url = "nats://" + before + ":" + password + "@" + after;
    CheckHidden(nats::ServerAddress(url), password, "NATS server address");
    const std::string urls = "nats://127.0.0.1:4222," + url;
    const nats::ClientErrors errors(urls);
    CheckHidden(errors.Redact("cannot connect to " + url), password,
                "NATS error text");
    return 0;
  }

  std::string conn;
  switch (form) {
    case kUrlUserInfo:
      conn = "postgresql://" + before + ":" + password + "@" + after;
      break;
    case kUrlQuery:
      conn =
          "postgresql://h/d?" + before + "&password=" + password + "&" + after;
      break;
    case kKeyValue:
      conn = "dbname=d " + before + " password=" + password + " " + after;
      break;
    default:
      conn = "dbname=d " + before + " password='" + password + "' " + after;
      break;
  }

  core::Result<postgres::ConnInfo> info = postgres::ParseConnString(conn);
  if (!info) {
    CheckHidden(info.error().Message(), password, "connection string error");
    return 0;
  }
  // What libpq reads as the password is what any later message of libpq or
  // the server may echo; the connection's masking must hide it, and the
  // password as written, in any text.
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsDeleter> options(
      PQconninfoParse(info->conninfo.c_str(), &err));
  PQfreemem(err);
  fuzz::Check(options != nullptr, "libpq rejects the stripped string",
              info->conninfo);
  for (PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr || std::string_view(o->keyword) != "password") {
      continue;
    }
    const std::string_view read = o->val;
    if (read.find(kMark) == std::string_view::npos) continue;
    // libpq quotes a token it cannot read, and that may be the password
    // as it read it.
    CheckHidden(info->redactor.Redact(
                    "invalid token: \"" + std::string(read) + "\"", true),
                read, "masking of the password libpq read");
  }
  CheckHidden(info->redactor.Redact("connection to " + conn + " failed"),
              password, "masking of the connection string");
  return 0;
}
