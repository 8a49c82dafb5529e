/*
 * Pins down how logger configuration JSON turns into a LoggerConfig, and which error text comes
 * back when it cannot. The decoding tests are tables of named cases: an input string goes through
 * DecodeLoggerConfig, and a success is flattened by Describe() into one line for comparison, while
 * a failure is compared by its message. Levels and time encoder names have tables of their own,
 * and the last test runs loadConfig on real files.
 */
#include "pkg/utils/log_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/utils/test_files.h"

namespace utils {
namespace {

// The decoded settings in one comparable line.
std::string Describe(const LoggerConfig& c) {
  const EncoderConfig& e = c.logger_settings.encoder_config;
  std::string out = "level=";
  // An absent level prints as "unset", which keeps it apart from an empty level string, decoded as
  // info.
  out +=
      c.logger_settings.level ? LevelName(*c.logger_settings.level) : "unset";
  out += " msg=" + e.message_key + " lvl=" + e.level_key +
         " time=" + e.time_key + " caller=" + e.caller_key;
  out += " lvlenc=" + e.level_encoder.value_or("none");
  out += " timeenc=";
  // The kind prints as its enum number with the layout directly behind it: iso8601 gives "2", and
  // the custom layout %H gives "6%H". Renumbering TimeEncoder::Kind therefore changes the expected
  // strings below.
  out += e.time_encoder
             ? std::to_string(static_cast<int>(e.time_encoder->kind)) +
                   e.time_encoder->layout
             : "none";
  out += " callerenc=" + e.caller_encoder.value_or("none");
  out +=
      " skip=" + std::to_string(e.skip_line_ending) + " end=" + e.line_ending;
  const RollingFileConfig& r = c.rolling_file_settings;
  out += " file=" + r.Filename + " size=" + std::to_string(r.MaxSize) +
         " backups=" + std::to_string(r.MaxBackups) +
         " age=" + std::to_string(r.MaxAge) +
         " compress=" + std::to_string(r.Compress);
  return out;
}

// Describe() of a configuration in which nothing was set. A field added to Describe() has to be
// added here and to the expected lines in the tables too.
constexpr char kEmpty[] =
    "level=unset msg= lvl= time= caller= lvlenc=none timeenc=none "
    "callerenc=none skip=0 end= file= size=0 backups=0 age=0 compress=0";

// Inputs that must decode. Describe() leaves out members such as sampling, outputPaths and
// durationEncoder, so for those the first case shows just that they are accepted, not what becomes
// of them.
TEST(DecodeLoggerConfigTest, DecodesMembers) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // In the raw literals "\r\n" is a JSON escape for the parser to resolve; in the expected text it
  // is a C++ escape. Where level appears as debug, error and warn, the last one stays. Text after
  // the first complete JSON value causes no error, even "not json".
  const std::vector<Case> cases = {
      {"every member",
       R"({"loggerSettings":{"level":"warn","development":true,
           "disableCaller":false,"disableStacktrace":true,
           "sampling":{"initial":100,"thereafter":100},"encoding":"console",
           "outputPaths":["stdout"],"errorOutputPaths":["stderr"],
           "initialFields":{"a":1},
           "encoderConfig":{"messageKey":"msg","levelKey":"level",
             "timeKey":"ts","callerKey":"caller","levelEncoder":"capital",
             "timeEncoder":"iso8601","callerEncoder":"full",
             "skipLineEnding":true,"lineEnding":"\r\n",
             "durationEncoder":"ms","nameEncoder":"full",
             "consoleSeparator":" "}},
         "rollingFileSettings":{"filename":"logs/a.log","maxSize":5,
           "maxBackups":3,"maxAge":7,"compress":true}})",
       "level=warn msg=msg lvl=level time=ts caller=caller lvlenc=capital "
       "timeenc=2 callerenc=full skip=1 end=\r\n file=logs/a.log size=5 "
       "backups=3 age=7 compress=1"},
      {"names match without regard to case",
       R"({"LOGGERSETTINGS":{"Level":"ERROR","EncoderConfig":{
           "MESSAGEKEY":"m","timeencoder":{"LAYOUT":"%H"}}},
         "rollingfilesettings":{"FileName":"b.log","MAXSIZE":9}})",
       "level=error msg=m lvl= time= caller= lvlenc=none timeenc=6%H "
       "callerenc=none skip=0 end= file=b.log size=9 backups=0 age=0 "
       "compress=0"},
      // U+017F folds onto 's' and U+212A onto 'k'.
      {"non-ASCII case folding",
       "{\"rollingFileSettings\":{\"max\u017fize\":4,"
       "\"maxBac\u212aups\":2}}",
       "level=unset msg= lvl= time= caller= lvlenc=none timeenc=none "
       "callerenc=none skip=0 end= file= size=4 backups=2 age=0 compress=0"},
      {"the member last in the file wins",
       R"({"loggerSettings":{"level":"debug","LEVEL":"error","level":"warn"}})",
       "level=warn msg= lvl= time= caller= lvlenc=none timeenc=none "
       "callerenc=none skip=0 end= file= size=0 backups=0 age=0 compress=0"},
      {"only the first value is read",
       R"({"loggerSettings":{"level":"info"}} {"loggerSettings":{"level":"error"}} not json)",
       "level=info msg= lvl= time= caller= lvlenc=none timeenc=none "
       "callerenc=none skip=0 end= file= size=0 backups=0 age=0 compress=0"},
      {"unknown members and nulls are ignored",
       R"({"other":[1,{"x":2}],"loggerSettings":{"foo":{},"level":null,
           "encoderConfig":{"timeEncoder":null,"messageKey":null}},
         "rollingFileSettings":null})",
       kEmpty},
      {"null document", "null", kEmpty},
      {"empty level is info", R"({"loggerSettings":{"level":""}})",
       "level=info msg= lvl= time= caller= lvlenc=none timeenc=none "
       "callerenc=none skip=0 end= file= size=0 backups=0 age=0 compress=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<LoggerConfig> got = DecodeLoggerConfig(c.input);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Describe(*got), c.want);
  }
}

// Matching is on exact spelling: "millis" is known but "Millis" is not, and an unmatched name
// yields seconds instead of an error, unlike an unknown level.
TEST(DecodeLoggerConfigTest, TimeEncoderNames) {
  struct Case {
    std::string name;
    std::string input;
    TimeEncoder::Kind want;
  };
  const std::vector<Case> cases = {
      {"rfc3339nano", "rfc3339nano", TimeEncoder::Kind::kRfc3339Nano},
      {"RFC3339Nano", "RFC3339Nano", TimeEncoder::Kind::kRfc3339Nano},
      {"rfc3339", "rfc3339", TimeEncoder::Kind::kRfc3339},
      {"RFC3339", "RFC3339", TimeEncoder::Kind::kRfc3339},
      {"iso8601", "iso8601", TimeEncoder::Kind::kIso8601},
      {"ISO8601", "ISO8601", TimeEncoder::Kind::kIso8601},
      {"millis", "millis", TimeEncoder::Kind::kMillis},
      {"nanos", "nanos", TimeEncoder::Kind::kNanos},
      {"other text is seconds", "Millis", TimeEncoder::Kind::kSeconds},
      {"empty text is seconds", "", TimeEncoder::Kind::kSeconds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is pasted between JSON quotes without escaping, so a case must not contain a quote
    // or a backslash.
    core::Result<LoggerConfig> got = DecodeLoggerConfig(
        R"({"loggerSettings":{"encoderConfig":{"timeEncoder":")" + c.input +
        R"("}}})");
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->logger_settings.encoder_config.time_encoder);
    EXPECT_EQ(got->logger_settings.encoder_config.time_encoder->kind, c.want);
  }
}

// ParseLevel takes a name in lower case or in capitals, plus the empty string for info; a mixed
// spelling such as "Info" gives no level.
TEST(ParseLevelTest, AcceptsLowerAndCapitalNamesInOrder) {
  const std::vector<std::pair<std::string, Level>> ok = {
      {"debug", Level::kDebug},   {"DEBUG", Level::kDebug},
      {"info", Level::kInfo},     {"INFO", Level::kInfo},
      {"", Level::kInfo},         {"warn", Level::kWarn},
      {"WARN", Level::kWarn},     {"error", Level::kError},
      {"ERROR", Level::kError},   {"dpanic", Level::kDPanic},
      {"DPANIC", Level::kDPanic}, {"panic", Level::kPanic},
      {"PANIC", Level::kPanic},   {"fatal", Level::kFatal},
      {"FATAL", Level::kFatal},
  };
  for (const auto& [name, level] : ok) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ParseLevel(name), level);
  }
  // " info" shows that leading space is not trimmed, and "warning" that a longer word starting
  // with a level name does not match.
  for (const char* bad : {"Warn", "warning", "trace", " info", "Info"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseLevel(bad));
  }
  // Scoped enums compare by their underlying numbers, so these three pairs guard the rise in
  // severity against a reordering of the enumerators they name.
  EXPECT_LT(Level::kDebug, Level::kInfo);
  EXPECT_LT(Level::kWarn, Level::kError);
  EXPECT_LT(Level::kPanic, Level::kFatal);
}

// Inputs that must fail. Type errors name the member by its dotted path, and "[]" after the path
// marks an item of a list, as in loggerSettings.errorOutputPaths[].
TEST(DecodeLoggerConfigTest, RejectsInvalidFiles) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // the start of the message
  };
  // 18446744073709551615 is 2^64 - 1: it still fits an unsigned 64-bit integer and is reported as
  // out of range, whereas one more gets the "cannot decode number" wording in the next test. The
  // run of 100000 brackets is also unterminated, yet the depth error must be the one reported.
  const std::vector<Case> cases = {
      {"mixed-case level", R"({"loggerSettings":{"level":"Warn"}})",
       R"(unrecognized level: "Warn")"},
      {"unknown level", R"({"loggerSettings":{"level":"verbose"}})",
       R"(unrecognized level: "verbose")"},
      {"level of the wrong type", R"({"loggerSettings":{"level":2}})",
       "cannot decode number into loggerSettings.level"},
      {"text for an integer", R"({"rollingFileSettings":{"maxSize":"10"}})",
       "cannot decode string into rollingFileSettings.maxSize"},
      {"fraction for an integer", R"({"rollingFileSettings":{"maxAge":1.5}})",
       "cannot decode number 1.5 into rollingFileSettings.maxAge"},
      {"integer out of range",
       R"({"rollingFileSettings":{"maxBackups":18446744073709551615}})",
       "number 18446744073709551615 out of range"},
      {"text for a flag", R"({"rollingFileSettings":{"compress":"yes"}})",
       "cannot decode string into rollingFileSettings.compress"},
      {"ignored member of the wrong type",
       R"({"loggerSettings":{"outputPaths":"stdout"}})",
       "cannot decode string into loggerSettings.outputPaths"},
      {"list of the wrong items",
       R"({"loggerSettings":{"errorOutputPaths":[1]}})",
       "cannot decode number into loggerSettings.errorOutputPaths[]"},
      {"encoderConfig not an object",
       R"({"loggerSettings":{"encoderConfig":[]}})",
       "cannot decode array into loggerSettings.encoderConfig"},
      {"time encoder of the wrong type",
       R"({"loggerSettings":{"encoderConfig":{"timeEncoder":1}}})",
       "cannot decode number into loggerSettings.encoderConfig.timeEncoder"},
      {"document not an object", "[]",
       "cannot decode array into the logger configuration"},
      {"broken JSON", R"({"loggerSettings":)", "parse error"},
      {"nesting too deep", std::string(100000, '['), "nesting too deep"},
      {"empty file", "", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<LoggerConfig> got = DecodeLoggerConfig(c.input);
    ASSERT_FALSE(got);
    // Compares just the start of the message, so the detail after "parse error" stays free to
    // change. A message shorter than the expected text still fails, since substr then returns the
    // whole of it.
    EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want)
        << got.error().Message();
  }
}

// Every member of an object is decoded in file order, repeated names
// included, and numbers are quoted in errors as the file spells them.
TEST(DecodeLoggerConfigTest, RepeatedMembersAndNumberSpellings) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // Describe() of the result, or the error message
  };
  // In the repeated rollingFileSettings, maxSize 1 comes from the first object and maxAge 5 is
  // overwritten by 2, giving size=1 and age=2. The numbers 0.25 and 1e1 sit in an unknown member
  // ahead of the bad one, so the error must quote 1.50, trailing zero included, and not an earlier
  // number. 1E2 equals 100 but is refused for an integer.
  const std::vector<Case> cases = {
      {"an overridden member is still checked",
       R"({"loggerSettings":{"level":"verbose","level":"info"}})",
       R"(unrecognized level: "verbose")"},
      {"a later null keeps the earlier value",
       R"({"loggerSettings":{"level":"debug","Level":null}})",
       "level=debug msg= lvl= time= caller= lvlenc=none timeenc=none "
       "callerenc=none skip=0 end= file= size=0 backups=0 age=0 compress=0"},
      {"a repeated object adds to the first",
       R"({"rollingFileSettings":{"maxSize":1,"maxAge":5},
           "rollingFileSettings":{"maxAge":2}})",
       "level=unset msg= lvl= time= caller= lvlenc=none timeenc=none "
       "callerenc=none skip=0 end= file= size=1 backups=0 age=2 compress=0"},
      {"a fraction as written",
       R"({"other":[0.25,{"x":1e1}],"rollingFileSettings":{"maxAge":1.50}})",
       "cannot decode number 1.50 into rollingFileSettings.maxAge of type "
       "integer"},
      {"a number too large for any integer",
       R"({"rollingFileSettings":{"maxBackups":18446744073709551616}})",
       "cannot decode number 18446744073709551616 into "
       "rollingFileSettings.maxBackups of type integer"},
      {"an exponent in the sampling settings",
       R"({"loggerSettings":{"sampling":{"initial":1E2}}})",
       "cannot decode number 1E2 into loggerSettings.sampling.initial of type "
       "integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<LoggerConfig> got = DecodeLoggerConfig(c.input);
    // One comparison serves both outcomes: a success is described, a failure gives its message.
    // Here the message must match in full, unlike in RejectsInvalidFiles.
    EXPECT_EQ(got ? Describe(*got) : got.error().Message(), c.want);
  }
}

// Checks that the prefix tells which stage failed: "error opening file" or "error decoding
// config".
TEST(LoadConfigTest, ReportsOpeningAndDecodingErrors) {
  testing::TempDir dir;
  testing::WriteFile(dir / "good.json",
                     R"({"loggerSettings":{"level":"warn"}})");
  testing::WriteFile(dir / "bad.json",
                     R"({"loggerSettings":{"level":"loud"}})");
  // Opening a directory for reading succeeds on Linux and the read then fails, which is why this
  // case is expected under the decoding prefix.
  std::filesystem::create_directory(dir / "subdir");

  core::Result<LoggerConfig> good = loadConfig(dir / "good.json");
  ASSERT_TRUE(good) << good.error().Message();
  // An unset level would not compare equal to kWarn, so presence and value are checked together.
  EXPECT_EQ(good->logger_settings.level, Level::kWarn);

  struct Case {
    std::string name;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing file", dir / "none.json",
       "error opening file: open " + (dir / "none.json") +
           ": no such file or directory"},
      {"invalid level", dir / "bad.json",
       R"(error decoding config: unrecognized level: "loud")"},
      {"a directory", dir / "subdir",
       "error decoding config: read " + (dir / "subdir") + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<LoggerConfig> got = loadConfig(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace utils
