/*
 * Tests how the service configuration is loaded and validated. The loading tests put TOML files
 * into a fresh working directory, set environment variables, and compare the loaded record or the
 * error text with what the row expects. ProvideConfig reads process-wide state, so a ScopedWorld
 * has to exist before files are written or variables set; its destructor puts the process back.
 * Successful loads in the big table are compared as text through Describe, against a MinimalRecord
 * that the row has changed. The validation tests build records in memory and call Validate,
 * IsLoopbackListen and TLSRequired on them directly, without files or variables.
 */
#include "internal/infra/config/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The process environment as POSIX keeps it: "NAME=value" strings ended by a null pointer. POSIX
// leaves the declaration to the program.
extern char** environ;

namespace config {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Selects the variables that ScopedWorld saves, clears and restores. The prefix must stand at the
// start in upper case; APP_ENV must match as a whole.
bool IsConfigVariable(std::string_view name) {
  return name.starts_with("ORVELT_") || name == "APP_ENV";
}

// Runs one case in a fresh temporary working directory with none of the
// configuration variables set, then restores the working directory and the
// variables as they were.
class ScopedWorld {
 public:
  // The old directory is noted first and the variables are copied before they are cleared, since
  // the destructor needs both to put things back.
  ScopedWorld() : cwd_(fs::current_path()) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      // Splits at the first equals sign, so a value may hold more of them. An entry without one
      // gives npos: the whole entry is then the name and the saved value is empty.
      size_t eq = entry.find('=');
      std::string name = entry.substr(0, eq);
      if (IsConfigVariable(name)) {
        saved_.emplace_back(name, eq == std::string::npos
                                      ? std::string()
                                      : entry.substr(eq + 1));
      }
    }
    ClearVariables();
    // mkdtemp replaces the six X characters in place and returns a pointer into the same buffer,
    // so the template has to be a writable string that outlives the call; dir_ takes a copy.
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX");
    dir_ = ::mkdtemp(tmpl.data());
    // From here on the relative paths of the cases and of ProvideConfig both resolve inside the
    // temporary directory.
    fs::current_path(dir_);
  }
  ~ScopedWorld() {
    // Leaves the temporary directory before deleting it, so the process never stands in a removed
    // directory.
    fs::current_path(cwd_);
    fs::remove_all(dir_);
    // Clearing comes before restoring: a variable that a case set but that was unset before has no
    // entry in saved_, so setting the saved ones alone would leave it behind.
    ClearVariables();
    for (const auto& [name, value] : saved_) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

  // Writes a file relative to the working directory, replacing an old one. The stream is a
  // temporary, closed at the end of its statement, so the content is on disk before the
  // configuration is loaded.
  void WriteFile(const std::string& path, const std::string& content) {
    // A bare file name has an empty parent path and needs no directory. For
    // "configs/config.dev.toml" the directory "configs" is created first.
    if (fs::path dir = fs::path(path).parent_path(); !dir.empty()) {
      fs::create_directories(dir);
    }
    std::ofstream(path) << content;
  }

 private:
  // Works in two passes, because unsetenv may shift the entries of environ, and removing while
  // walking the array could skip some.
  static void ClearVariables() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      // An owned copy, as unsetenv needs a null-terminated name without the value and the entry
      // itself may not outlast the removal.
      std::string name(entry.substr(0, entry.find('=')));
      if (IsConfigVariable(name)) names.push_back(name);
    }
    for (const std::string& name : names) ::unsetenv(name.c_str());
  }

  fs::path cwd_;
  fs::path dir_;
  // The configuration variables found at construction, with their values; the destructor sets them
  // again.
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Flattens a record to one line, so that EXPECT_EQ compares two records and prints both on a
// mismatch. Only the fields listed here take part: App.Mode, Parser.Profile, the dead letter topic
// and the TLS and login fields do not. A test about one of those must read the field itself, as
// ChoiceKeys does, and a new field must be added here before the table can notice it.
std::string Describe(const Config& c) {
  return fmt::format(
      "nats{{url={} stream={} consumer={} client={} cluster={}}} "
      "postgres{{url={} max={} min={}}} app{{size={} timeout={}ns}} "
      "log{{level={} format={}}} publisher{{topic={}}} "
      "subscription{{topic={} queue_group={}}} "
      "timeouts{{server={} reconnect_wait={} close={} ack_wait={}}} "
      "http{{listen={}}} flights{{enabled={} topic={}}}",
      c.NATS.URL, c.NATS.Stream, c.NATS.Consumer, c.NATS.Client, c.NATS.Cluster,
      c.Postgres.URL, c.Postgres.MaxConns, c.Postgres.MinConns, c.App.BatchSize,
      c.App.BatchTimeout.count(), c.Log.Level, c.Log.Format, c.Publisher.Topic,
      c.Subscription.Topic, c.Subscription.QueueGroup,
      c.Timeouts.Server.count(), c.Timeouts.ReconnectWait.count(),
      c.Timeouts.Close.count(), c.Timeouts.AckWait.count(), c.HTTP.Listen,
      c.Flights.Enabled, c.Publisher.FlightTopic);
}

// Holds just the three keys that have no default and that validation insists on. The text ends
// inside the [postgres] table, so a line appended without a header becomes a postgres key.
constexpr char kMinimal[] = R"(
[nats]
url = "nats://file:4222"
[publisher]
topic = "parsed.telegram"
[postgres]
url = "postgres://u@db/telegrams"
)";

// What kMinimal loads to: the three keys and every default.
Config MinimalRecord() {
  // The values not found in kMinimal are the loader's defaults, so a changed default must be
  // changed here too. App.Mode and Parser.Profile stay empty although loading fills them, which
  // Describe does not show. The Validate tests start from this record as well and expect it to
  // pass as it stands.
  Config c;
  c.NATS.URL = "nats://file:4222";
  c.NATS.Stream = "TELEGRAM";
  c.NATS.Consumer = "telegram-consumer";
  c.Postgres.URL = "postgres://u@db/telegrams";
  c.Postgres.MaxConns = 10;
  c.Postgres.MinConns = 2;
  c.App.BatchSize = 50;
  c.App.BatchTimeout = seconds(2);
  c.Log.Level = "info";
  c.Log.Format = "json";
  c.Publisher.Topic = "parsed.telegram";
  return c;
}

// Appends to kMinimal. "max_conns = 7" lands in [postgres], while other keys bring their own
// header, such as "[app]". TOML forbids defining a table twice, so a case that adds keys to [nats]
// or [publisher] has to spell out its whole file.
std::string With(std::string extra) { return kMinimal + extra; }

using Files = std::map<std::string, std::string>;  // path -> content
using Env = std::vector<std::pair<std::string, std::string>>;

// One row of the big table: the files to write, the variables to set, and the outcome. An empty
// want_error means that loading must succeed, in which case want has to be callable.
struct Case {
  std::string name;
  Files files;
  Env env;
  // On success: how the record differs from MinimalRecord().
  std::function<void(Config&)> want;
  // On failure: the whole message, or its beginning when it ends in "...".
  std::string want_error;
};

// Builds a row that must load. The empty error text is what marks it as such.
Case Pass(std::string name, Files files, Env env,
          std::function<void(Config&)> want) {
  return {std::move(name), std::move(files), std::move(env), std::move(want),
          ""};
}

// Builds a row that must fail. It has no want function, so the test must not call one for it.
Case Fail(std::string name, Files files, Env env, std::string want_error) {
  return {std::move(name), std::move(files), std::move(env), nullptr,
          std::move(want_error)};
}

// The file that is read when APP_ENV is unset or empty. An APP_ENV of
// "x/./../..//configs/config.dev" leads here too: the built path is
// "configs/config.x/./../..//configs/config.dev.toml", where the two ".." drop "config.x" and
// "configs".
const std::string kDev = "configs/config.dev.toml";

// The rows go from the choice of file through the environment and the conversions to name matching
// and required keys. In a variable name each underscore after the prefix opens a deeper level, so
// ORVELT_TIMEOUTS_CLOSE_X turns timeouts.close into a table. For the same reason
// ORVELT_POSTGRES_MAX_CONNS does not reach postgres.max_conns, and the rows expect the file's
// value or the default to stay.
std::vector<Case> Cases() {
  return {
      Pass("minimal file gets every default", {{kDev, kMinimal}}, {},
           [](Config&) {}),
      Pass("empty APP_ENV means dev",
           {{kDev, kMinimal}, {"configs/config..toml", "broken ="}},
           {{"APP_ENV", ""}}, [](Config&) {}),
      Pass("APP_ENV picks the file",
           {{kDev, kMinimal},
            {"configs/config.prod.toml",
             "nats.url = 'nats://prod'\npublisher.topic = 'p'\npostgres.url = "
             "'x'"}},
           {{"APP_ENV", "prod"}},
           [](Config& c) {
             // Only these three differ from the minimal record: the prod file is read instead of
             // the dev file, not on top of it, and the defaults still fill the rest. Its dotted
             // keys mean the same as keys under table headers.
             c.NATS.URL = "nats://prod";
             c.Publisher.Topic = "p";
             c.Postgres.URL = "x";
           }),
      Pass("path is cleaned before opening", {{kDev, kMinimal}},
           {{"APP_ENV", "x/./../..//configs/config.dev"}}, [](Config&) {}),
      Fail("missing file fails even with everything in the environment", {},
           {{"ORVELT_NATS_URL", "nats://env"},
            {"ORVELT_PUBLISHER_TOPIC", "p"},
            {"ORVELT_POSTGRES_URL", "x"}},
           "error loading config file 'configs/config.dev.toml': open "
           "configs/config.dev.toml: No such file or directory"),
      Fail("missing prod file", {{kDev, kMinimal}}, {{"APP_ENV", "prod"}},
           "error loading config file 'configs/config.prod.toml': open "
           "configs/config.prod.toml: No such file or directory"),
      Fail("message shows the path as built", {}, {{"APP_ENV", "a/../b"}},
           "error loading config file 'configs/config.a/../b.toml': open "
           "configs/b.toml: No such file or directory"),
      Fail("directory instead of a file", {{"configs/config.dev.toml/x", ""}},
           {},
           "error loading config file 'configs/config.dev.toml': read "
           "configs/config.dev.toml: Is a directory"),
      Fail("malformed toml", {{kDev, "[nats\nurl = 1"}}, {},
           "error loading config file 'configs/config.dev.toml': toml: line 1, "
           "..."),
      Pass("environment overrides the file", {{kDev, kMinimal}},
           {{"ORVELT_NATS_URL", "nats://env:4222"}},
           [](Config& c) { c.NATS.URL = "nats://env:4222"; }),
      Pass("http.listen from the file",
           {{kDev, With("[http]\nlisten = '127.0.0.1:9464'\n")}}, {},
           [](Config& c) { c.HTTP.Listen = "127.0.0.1:9464"; }),
      Pass("http.listen from the environment", {{kDev, kMinimal}},
           {{"ORVELT_HTTP_LISTEN", "127.0.0.1:1"}},
           [](Config& c) { c.HTTP.Listen = "127.0.0.1:1"; }),
      Pass("flights from the file",
           {{kDev, With("[flights]\nenabled = true\n")}}, {},
           [](Config& c) { c.Flights.Enabled = true; }),
      Pass("flight topic from the file",
           {{kDev,
             "[nats]\nurl = 'nats://file:4222'\n[publisher]\ntopic = "
             "'parsed.telegram'\nflight_topic = 'flights.changed'\n"
             "[postgres]\nurl = 'postgres://u@db/telegrams'\n"}},
           {}, [](Config& c) { c.Publisher.FlightTopic = "flights.changed"; }),
      Pass("flights from the environment", {{kDev, kMinimal}},
           {{"ORVELT_FLIGHTS_ENABLED", "true"}},
           [](Config& c) { c.Flights.Enabled = true; }),
      Pass("the environment switches flights off",
           {{kDev, With("[flights]\nenabled = true\n")}},
           {{"ORVELT_FLIGHTS_ENABLED", "false"}}, [](Config&) {}),
      Fail("flights.enabled not a boolean",
           {{kDev, With("[flights]\nenabled = 'maybe'\n")}}, {},
           "error unmarshaling config: flights.enabled: invalid boolean "
           "\"maybe\""),
      Pass("value split at the first equals sign", {{kDev, kMinimal}},
           {{"ORVELT_POSTGRES_URL", "postgres://u@h/db?sslmode=disable"}},
           [](Config& c) {
             // The second equals sign, in "sslmode=disable", belongs to the value and has to
             // survive the split of the variable.
             c.Postgres.URL = "postgres://u@h/db?sslmode=disable";
           }),
      Pass(
          "underscore keys cannot be set from the environment",
          {{kDev, With("max_conns = 7\n")}},
          {{"ORVELT_POSTGRES_MAX_CONNS", "99"}, {"ORVELT_APP_BATCH_SIZE", "3"}},
          [](Config& c) { c.Postgres.MaxConns = 7; }),
      Pass("underscore key without file value keeps the default",
           {{kDev, kMinimal}}, {{"ORVELT_POSTGRES_MAX_CONNS", "99"}},
           [](Config&) {}),
      Pass("lower-case name after the prefix", {{kDev, kMinimal}},
           {{"ORVELT_log_level", "debug"}},
           [](Config& c) { c.Log.Level = "debug"; }),
      Pass("prefix compared in upper case only", {{kDev, kMinimal}},
           {{"orvelt_LOG_LEVEL", "debug"}, {"ORVELTLOG_LEVEL", "debug"}},
           [](Config&) {}),
      Pass("bare prefix is skipped", {{kDev, kMinimal}}, {{"ORVELT_", "x"}},
           [](Config&) {}),
      Pass("empty level from the environment becomes info",
           {{kDev, With("[log]\nlevel = 'debug'\n")}},
           {{"ORVELT_LOG_LEVEL", ""}}, [](Config&) {}),
      Pass("environment duration", {{kDev, kMinimal}},
           {{"ORVELT_TIMEOUTS_SERVER", "5s"}},
           [](Config& c) { c.Timeouts.Server = seconds(5); }),
      Fail("environment duration without unit", {{kDev, kMinimal}},
           {{"ORVELT_TIMEOUTS_SERVER", "5"}},
           "error unmarshaling config: timeouts.server: invalid duration "
           "\"5\": a "
           "number needs a unit (ns, us, ms, s, m or h)"),
      Fail("empty environment duration", {{kDev, kMinimal}},
           {{"ORVELT_TIMEOUTS_SERVER", ""}},
           "error unmarshaling config: timeouts.server: invalid duration \"\": "
           "no "
           "number"),
      Fail("environment value replaces a whole table", {{kDev, kMinimal}},
           {{"ORVELT_NATS", "x"}},
           "error unmarshaling config: nats: cannot convert text to table"),
      Fail("environment table replaces a file value",
           {{kDev, With("[timeouts]\nclose = '1s'\n")}},
           {{"ORVELT_TIMEOUTS_CLOSE_X", "2s"}},
           "error unmarshaling config: timeouts.close: cannot convert table to "
           "duration"),
      Pass("batch timeout as text",
           {{kDev, With("[app]\nbatch_timeout = '2s'\n")}}, {},
           [](Config& c) { c.App.BatchTimeout = seconds(2); }),
      Pass("batch timeout integer is nanoseconds",
           {{kDev, With("[app]\nbatch_timeout = 2\n")}}, {},
           [](Config& c) { c.App.BatchTimeout = Duration{2}; }),
      Pass("float duration is truncated",
           {{kDev, With("[timeouts]\nack_wait = 1.9\nclose = '2m30s'\n")}}, {},
           [](Config& c) {
             // A bare number counts nanoseconds and loses its fraction, so 1.9 becomes 1. The text
             // '2m30s' adds up to 120 + 30 = 150 seconds.
             c.Timeouts.AckWait = Duration{1};
             c.Timeouts.Close = seconds(150);
           }),
      Fail(
          "negative batch timeout",
          {{kDev, With("[app]\nbatch_timeout = '-1s'\n")}}, {},
          "config validation failed: app.batch_timeout must be greater than 0"),
      Fail("negative ack wait names its key",
           {{kDev, With("[timeouts]\nack_wait = '-5s'\n")}}, {},
           "config validation failed: timeouts.ack_wait must not be negative"),
      Pass("negative minimum pool size passes",
           {{kDev, With("min_conns = -1\n")}}, {},
           [](Config& c) { c.Postgres.MinConns = -1; }),
      Fail("boolean is no duration",
           {{kDev, With("[timeouts]\nserver = true\n")}}, {},
           "error unmarshaling config: timeouts.server: cannot convert boolean "
           "to "
           "duration"),
      Pass("zero batch size gets the default",
           {{kDev, With("[app]\nbatch_size = 0\n")}}, {}, [](Config&) {}),
      Fail("negative batch size", {{kDev, With("[app]\nbatch_size = -5\n")}},
           {},
           "config validation failed: app.batch_size must be greater than 0"),
      Pass("batch size from hex text",
           {{kDev, With("[app]\nbatch_size = '0x20'\n")}}, {},
           [](Config& c) { c.App.BatchSize = 32; }),
      Pass("lenient integers",
           {{kDev, With("max_conns = true\nmin_conns = -3.9\n")}}, {},
           [](Config& c) {
             // A boolean counts as 1 or 0, and a float is cut toward zero, so -3.9 gives -3 and
             // not -4.
             c.Postgres.MaxConns = 1;
             c.Postgres.MinConns = -3;
           }),
      Fail(
          "integer beyond 32 bits", {{kDev, With("max_conns = 3000000000\n")}},
          {},
          "error unmarshaling config: postgres.max_conns: 3000000000 is out of "
          "range for 32 bits"),
      Fail("bad integer text", {{kDev, With("min_conns = 'two'\n")}}, {},
           "error unmarshaling config: postgres.min_conns: invalid integer "
           "\"two\""),
      Pass("lenient texts",
           {{kDev, With("[subscription]\ntopic = 12\nqueue_group = 1.5\n"
                        "[log]\nformat = false\n")}},
           {},
           [](Config& c) {
             // Text fields take scalars of other types: the numbers appear as written here, and
             // false becomes "0". An array is refused, as the next row shows.
             c.Subscription.Topic = "12";
             c.Subscription.QueueGroup = "1.5";
             c.Log.Format = "0";
           }),
      Fail("array is no text", {{kDev, "[nats]\nurl = 'n'\nclient = [1]\n"}},
           {},
           "error unmarshaling config: nats.client: cannot convert array to "
           "text"),
      Pass("names match without regard to case",
           {{kDev,
             "[NATS]\nURL = 'nats://upper'\n[Publisher]\nTopic = 'p'\n"
             "[postgres]\nUrl = 'x'\n"}},
           {},
           [](Config& c) {
             // Table names and key names both match in another case. Where two spellings compete,
             // the next row expects the exact one to win.
             c.NATS.URL = "nats://upper";
             c.Publisher.Topic = "p";
             c.Postgres.URL = "x";
           }),
      Pass("exact name wins over a case variant",
           {{kDev, With("[log]\nLEVEL = 'error'\nlevel = 'warn'\n")}}, {},
           [](Config& c) { c.Log.Level = "warn"; }),
      Pass("unknown keys and tables are ignored",
           {{kDev,
             "[nats]\nurl = 'nats://file:4222'\nfoo = 1\n[publisher]\n"
             "topic = 'parsed.telegram'\n[postgres]\n"
             "url = 'postgres://u@db/telegrams'\n[extra]\n"
             "bar = [1, 2]\n"}},
           {}, [](Config&) {}),
      Fail("only the first failed check is reported",
           {{kDev, "[log]\nlevel = 'debug'\n"}}, {},
           "config validation failed: nats.url is required"),
      Fail("publisher topic required",
           {{kDev, "nats.url = 'n'\npostgres.url = 'p'\n"}}, {},
           "config validation failed: publisher.topic is required"),
      Fail("postgres url required",
           {{kDev, "nats.url = 'n'\npublisher.topic = 'p'\n"}}, {},
           "config validation failed: postgres.url is required")};
}

// Runs the rows one after another in this process. An ASSERT that fails returns from the whole
// test, so later rows do not run; a failed EXPECT lets the loop go on.
TEST(LoadConfigTest, Table) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Has to come before the files and variables of the row, because its constructor changes
    // directory and clears variables. It is destroyed at the end of each pass, before the next row
    // begins.
    ScopedWorld world;
    for (const auto& [path, content] : c.files) world.WriteFile(path, content);
    for (const auto& [name, value] : c.env) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    auto got = ProvideConfig();
    if (!c.want_error.empty()) {
      // The streamed text is evaluated only when the assertion fails, that is when a value is
      // present, so reading *got is valid there.
      ASSERT_FALSE(got.has_value()) << Describe(*got);
      const std::string message = got.error().Message();
      if (c.want_error.ends_with("...")) {
        std::string prefix = c.want_error.substr(0, c.want_error.size() - 3);
        EXPECT_TRUE(message.starts_with(prefix)) << message;
      } else {
        EXPECT_EQ(message, c.want_error);
      }
      // Rows that expect an error hold a null want function, and calling it below would throw.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Starts from a new record for each row and lets the row apply its differences before the two
    // texts are compared.
    Config want = MinimalRecord();
    c.want(want);
    EXPECT_EQ(Describe(*got), Describe(want));
  }
}

// The keys that take one of a few names: the parser profile and the
// processing mode.
TEST(LoadConfigTest, ChoiceKeys) {
  using Read = std::string (*)(const Config&);
  // These lambdas capture nothing and so convert to plain function pointers. Each row names the
  // field it checks, as Describe prints neither of them.
  const Read profile = [](const Config& c) { return c.Parser.Profile; };
  const Read mode = [](const Config& c) { return c.App.Mode; };
  // Both keys follow one pattern: unset or empty gives the default, the environment beats the
  // file, and an unknown value is an error instead of falling back. Values are compared with
  // regard to case, unlike key names, so 'ICAO' is refused.
  const struct {
    std::string name;
    Read read;
    std::string file_extra;
    Env env;
    std::string want;  // the value, or the error message
    bool fails;
  } cases[] = {
      {"profile: default", profile, "", {}, "strict", false},
      {"profile: from the file",
       profile,
       "[parser]\nprofile = 'icao'\n",
       {},
       "icao",
       false},
      {"profile: environment wins",
       profile,
       "[parser]\nprofile = 'strict'\n",
       {{"ORVELT_PARSER_PROFILE", "icao"}},
       "icao",
       false},
      {"profile: empty means the default",
       profile,
       "",
       {{"ORVELT_PARSER_PROFILE", ""}},
       "strict",
       false},
      {"profile: unknown value",
       profile,
       "[parser]\nprofile = 'ICAO'\n",
       {},
       "config validation failed: parser.profile must be \"strict\" or "
       "\"icao\"",
       true},
      {"mode: default", mode, "", {}, "sequential", false},
      {"mode: from the file",
       mode,
       "[app]\nmode = 'pipelined'\n",
       {},
       "pipelined",
       false},
      {"mode: environment wins",
       mode,
       "[app]\nmode = 'sequential'\n",
       {{"ORVELT_APP_MODE", "pipelined"}},
       "pipelined",
       false},
      {"mode: unknown value",
       mode,
       "",
       {{"ORVELT_APP_MODE", "batched"}},
       "config validation failed: app.mode must be \"sequential\" or "
       "\"pipelined\"",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorld world;
    // Each non-empty extra starts with its own table header, so it does not end up in the
    // [postgres] table that kMinimal leaves open.
    world.WriteFile(kDev, With(c.file_extra));
    for (const auto& [name, value] : c.env) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    auto got = ProvideConfig();
    // The flag tells how to read want: as the complete error message or as the expected value of
    // the field.
    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(c.read(*got), c.want);
    }
  }
}

// Checks the chain under the message: callers can ask for a code or walk to the cause instead of
// matching text.
TEST(LoadConfigTest, ErrorsKeepTheirCause) {
  ScopedWorld world;
  auto got = ProvideConfig();
  ASSERT_FALSE(got.has_value());
  // No file has been written yet. The code of the failed open must be visible through the outer
  // loading error.
  EXPECT_TRUE(got.error().Is(core::Code::kNotFound));
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_EQ(got.error().Cause()->Message(),
            "open configs/config.dev.toml: No such file or directory");

  // The same world is used again, now with a file that exists and parses, so the failure moves on
  // to validation. With nats.url set, publisher.topic is the first check to fail, ahead of the
  // equally absent postgres.url.
  world.WriteFile(kDev, "nats.url = 'n'\n");
  got = ProvideConfig();
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_EQ(got.error().Cause()->Message(), "publisher.topic is required");
  // The validation message is the innermost error; nothing lies beneath it.
  EXPECT_EQ(got.error().Cause()->Cause(), nullptr);
}

// The explicit form reads only the directory, environment name and
// variables it is given: the process's working directory and environment
// play no part.
TEST(LoadConfigTest, FromArgumentsOnly) {
  // Still needed here: the relative directory "sub" resolves against the working directory, and
  // the variable set below has to be undone afterwards.
  ScopedWorld world;
  world.WriteFile("sub/configs/config.stage.toml", kMinimal);
  // Bait, like the process variable set next. If LoadConfig looked at the working directory's own
  // configs it would fail on this broken TOML, and if it read the process environment the log
  // format would become "console".
  world.WriteFile(kDev, "not = [toml");
  ::setenv("ORVELT_LOG_FORMAT", "console", 1);

  // APP_ENV inside the variable list must not override the "stage" argument. ORVELT_LOG_LEVEL and
  // ORVELT_log_level name the same key, so the later "warn" replaces "debug".
  auto got = LoadConfig("sub", "stage",
                        {{"ORVELT_LOG_LEVEL", "debug"},
                         {"APP_ENV", "dev"},
                         {"ORVELT_log_level", "warn"}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  Config want = MinimalRecord();
  // The level is the one difference; the format stays at its default "json" despite the process
  // variable.
  want.Log.Level = "warn";
  EXPECT_EQ(Describe(*got), Describe(want));

  // An empty environment name means "dev", and "sub" holds only the stage file. The quoted path in
  // the message is relative to the given directory, while the cause shows the path that was
  // opened, with "sub/" in front.
  got = LoadConfig("sub", "", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "error loading config file 'configs/config.dev.toml': open "
            "sub/configs/config.dev.toml: No such file or directory");
}

// Calls Validate on records built in memory, without the loader's defaults in between. That is why
// a batch size of 0 fails here, while the loading table shows 0 in a file turning into 50.
TEST(ValidateTest, Checks) {
  struct CheckCase {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  const CheckCase cases[] = {
      {"valid", [](Config&) {}, ""},
      {"stream alone is enough",
       [](Config& c) { c.Subscription.Topic.clear(); }, ""},
      {"topic alone is enough",
       [](Config& c) {
         // MinimalRecord has a stream but no topic, so the stream must be cleared to show that a
         // topic is enough by itself.
         c.NATS.Stream.clear();
         c.Subscription.Topic = "raw.>";
       },
       ""},
      {"neither topic nor stream",
       [](Config& c) {
         c.NATS.Stream.clear();
         c.Subscription.Topic.clear();
       },
       "subscription.topic or nats.stream is required"},
      {"zero batch size", [](Config& c) { c.App.BatchSize = 0; },
       "app.batch_size must be greater than 0"},
      {"zero batch timeout",
       [](Config& c) { c.App.BatchTimeout = Duration{0}; },
       "app.batch_timeout must be greater than 0"},
      {"negative ack wait",
       [](Config& c) { c.Timeouts.AckWait = Duration{-1}; },
       "timeouts.ack_wait must not be negative"},
      {"zero ack wait is the server's default",
       [](Config& c) { c.Timeouts.AckWait = Duration{0}; }, ""},
      {"pool sizes and level are not checked",
       [](Config& c) {
         // Validation lets these through, even a minimum pool size above the maximum and a
         // negative server timeout.
         c.Postgres.MaxConns = -1;
         c.Postgres.MinConns = 100;
         c.Log.Level = "fatal";
         c.Timeouts.Server = Duration{-1};
       },
       ""},
      {"two NATS logins",
       [](Config& c) {
         // The message names both offending keys, so the user knows which pair to choose from.
         c.NATS.Credentials = "u.creds";
         c.NATS.TokenFile = "token";
       },
       "nats.credentials and nats.token_file are both set: use one way of "
       "logging in"},
      {"a login file beside user information in the URL",
       [](Config& c) {
         // Only the second server of the list carries user information, so looking at the first
         // entry would not find the conflict. The expected message names the key nats.url and does
         // not repeat its value, which holds a secret.
         c.NATS.URL = "nats://127.0.0.1:4222,nats://s3cr3t@127.0.0.1:4223";
         c.NATS.NKeySeed = "user.nk";
       },
       "nats.nkey_seed and the user information of nats.url are both set: "
       "use one way of logging in"},
      {"one login file", [](Config& c) { c.NATS.NKeySeed = "user.nk"; }, ""},
      {"client certificate without its key",
       [](Config& c) { c.NATS.TLSCert = "client.pem"; },
       "nats.tls_cert and nats.tls_key go together: set both"},
      {"endpoint key without its certificate",
       [](Config& c) { c.HTTP.TLSKey = "key.pem"; },
       "http.tls_cert and http.tls_key go together: set both"},
      {"endpoint on every address, unprotected",
       [](Config& c) { c.HTTP.Listen = "0.0.0.0:9464"; },
       "http.listen 0.0.0.0:9464 is not a loopback address: set "
       "http.token_file or http.tls_cert, or http.insecure = true to serve it "
       "unprotected"},
      {"endpoint on every address with a token",
       [](Config& c) {
         // No host before the colon means every address, which needs protection; the token file
         // alone satisfies the check.
         c.HTTP.Listen = ":9464";
         c.HTTP.TokenFile = "scrape.token";
       },
       ""},
      {"flight topic apart from the others",
       [](Config& c) {
         // This flight topic shares no subject with the others. The rows that follow make it
         // collide with each of them, both by equal names and by wildcards: "parsed.>" covers
         // "parsed.telegram".
         c.Publisher.FlightTopic = "flights.changed";
         c.Publisher.DeadLetterTopic = "dead.telegram";
       },
       ""},
      {"flight topic within the raw subjects",
       [](Config& c) { c.Publisher.FlightTopic = "telegram.flights"; },
       "publisher.flight_topic must not overlap subscription.topic"},
      {"flight topic the record topic",
       [](Config& c) { c.Publisher.FlightTopic = "parsed.telegram"; },
       "publisher.flight_topic must not overlap publisher.topic"},
      {"flight topic covering the record topic",
       [](Config& c) { c.Publisher.FlightTopic = "parsed.>"; },
       "publisher.flight_topic must not overlap publisher.topic"},
      {"flight topic covering the dead letters",
       [](Config& c) {
         // In a NATS subject "*" stands for exactly one token, so "dead.*" covers "dead.telegram"
         // and the two overlap.
         c.Publisher.DeadLetterTopic = "dead.telegram";
         c.Publisher.FlightTopic = "dead.*";
       },
       "publisher.flight_topic must not overlap publisher.dead_letter_topic"},
      {"endpoint on every address on purpose",
       [](Config& c) {
         // The IPv6 form of every address. With neither token nor certificate, the explicit flag
         // is what lets it pass.
         c.HTTP.Listen = "[::]:9464";
         c.HTTP.Insecure = true;
       },
       ""},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record per row keeps the change of one row from reaching the next.
    Config cfg = MinimalRecord();
    c.change(cfg);
    auto st = cfg.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

TEST(ValidateTest, LoopbackListen) {
  // The refused rows include near misses: an octet above 255, three or five parts instead of four,
  // and the IPv4-mapped form of 127.0.0.1. A host name other than "localhost" also counts as not
  // loopback.
  const std::pair<std::string_view, bool> cases[] = {
      {"127.0.0.1:9464", true},
      {"127.8.9.10:1", true},
      {"localhost:9464", true},
      {"[::1]:9464", true},
      {"0.0.0.0:9464", false},
      {":9464", false},
      {"[::]:9464", false},
      {"10.0.0.1:9464", false},
      {"127.0.0.256:1", false},
      {"127.0.0:1", false},
      {"127.0.0.1.5:1", false},
      {"metrics.example:9464", false},
      {"[::ffff:127.0.0.1]:1", false},
  };
  for (const auto& [listen, want] : cases) {
    EXPECT_EQ(IsLoopbackListen(listen), want) << listen;
  }
}

TEST(ValidateTest, TLSRequired) {
  const struct {
    std::string_view name;
    std::function<void(NATSConfig&)> change;
    bool want;
  } cases[] = {
      {"plain URL", [](NATSConfig&) {}, false},
      {"tls URL", [](NATSConfig& n) { n.URL = "nats://a:4222,tls://b:4222"; },
       true},
      {"a CA file", [](NATSConfig& n) { n.TLSCA = "ca.pem"; }, true},
      {"a server name", [](NATSConfig& n) { n.TLSServerName = "nats"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NATSConfig n;
    // The base has a plain URL and no TLS field, so by itself it needs no encryption and only the
    // row's change can turn the answer.
    n.URL = "nats://127.0.0.1:4222";
    c.change(n);
    EXPECT_EQ(n.TLSRequired(), c.want);
  }
}

}  // namespace
}  // namespace config
