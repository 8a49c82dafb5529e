/*
 * Checks the log encoders against exact expected text. One table feeds instants with different
 * offsets to AppendEncodedTime. Another decodes an encoderConfig with DecodeLoggerConfig and
 * passes it to AppendJsonEntry, so the JSON member names and the encoder are tested together; a
 * third covers the console form. Source lines move as the file is edited, so expected text either
 * carries placeholders filled in by ReplaceAll or is built from the captured location.
 */
#include "pkg/utils/log_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/source_location.h"
#include "pkg/utils/log_config.h"

namespace utils {
namespace {

// 2024-08-14T06:29:24.123456789Z
constexpr int64_t kSeconds = 1723616964;
constexpr int32_t kNanos = 123456789;

// Searching resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, as it would match at each position and the loop
// would not end.
std::string ReplaceAll(std::string s, std::string_view from,
                       std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

TEST(AppendEncodedTimeTest, EveryForm) {
  struct Case {
    std::string name;
    TimeEncoder encoder;
    core::Instant input;
    std::string want;
  };
  using K = TimeEncoder::Kind;
  // Both are the same moment; the offset changes the wall clock shown, 06:29:24 against 08:29:24,
  // and not the epoch seconds.
  const core::Instant utc(kSeconds, kNanos, 0);
  const core::Instant plus2(kSeconds, kNanos, 7200);
  // At this size neighbouring doubles lie about 0.00024 apart in milliseconds and 0.00000024 apart
  // in seconds, which is why those results stop at .4568 and .1234567 while integer nanoseconds
  // keep all nine digits. The offset of minus 5:30 takes 06:29:24 back to 00:59:24. "%%N" is an
  // escaped percent sign and comes out as "%N".
  const std::vector<Case> cases = {
      {"rfc3339nano",
       {K::kRfc3339Nano, ""},
       utc,
       R"("2024-08-14T06:29:24.123456789Z")"},
      {"rfc3339nano drops trailing zeros",
       {K::kRfc3339Nano, ""},
       core::Instant(kSeconds, 500000000, 0),
       R"("2024-08-14T06:29:24.5Z")"},
      {"rfc3339nano with offset",
       {K::kRfc3339Nano, ""},
       core::Instant(kSeconds, 0, 7200),
       R"("2024-08-14T08:29:24+02:00")"},
      {"rfc3339", {K::kRfc3339, ""}, plus2, R"("2024-08-14T08:29:24+02:00")"},
      {"rfc3339 utc", {K::kRfc3339, ""}, utc, R"("2024-08-14T06:29:24Z")"},
      {"iso8601 utc", {K::kIso8601, ""}, utc, R"("2024-08-14T06:29:24.123Z")"},
      {"iso8601 offset",
       {K::kIso8601, ""},
       plus2,
       R"("2024-08-14T08:29:24.123+0200")"},
      {"iso8601 negative offset",
       {K::kIso8601, ""},
       core::Instant(kSeconds, kNanos, -(5 * 3600 + 30 * 60)),
       R"("2024-08-14T00:59:24.123-0530")"},
      {"millis", {K::kMillis, ""}, utc, "1723616964123.4568"},
      {"nanos", {K::kNanos, ""}, utc, "1723616964123456789"},
      {"seconds", {K::kSeconds, ""}, utc, "1723616964.1234567"},
      {"whole seconds",
       {K::kSeconds, ""},
       core::Instant(kSeconds, 0, 0),
       "1723616964"},
      {"layout",
       {K::kLayout, "%Y/%m/%d %H:%M:%S.%3N %z"},
       plus2,
       R"("2024/08/14 08:29:24.123 +0200")"},
      {"layout fractions",
       {K::kLayout, "%S.%N|%6N|%%N"},
       utc,
       R"("24.123456789|123456|%N")"},
      {"empty layout", {K::kLayout, ""}, utc, R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The encoder appends, so each case starts from an empty string.
    std::string got;
    AppendEncodedTime(got, c.input, c.encoder);
    EXPECT_EQ(got, c.want);
  }
}

TEST(AppendJsonEntryTest, EncoderMembers) {
  struct Case {
    std::string name;
    std::string config;  // "encoderConfig" as JSON
    Level level;
    std::string stack;
    std::string want;  // {line}, {file} and {func} stand for the call site
  };
  const std::vector<Case> cases = {
      {"every member in order",
       R"({"messageKey":"msg","levelKey":"level","timeKey":"ts",
           "callerKey":"caller","functionKey":"func","nameKey":"logger",
           "levelEncoder":"capital","timeEncoder":"ISO8601",
           "callerEncoder":"short"})",
       Level::kWarn, "",
       R"({"level":"WARN","ts":"2024-08-14T06:29:24.123Z",)"
       R"("caller":"utils/log_encoder_test.cc:{line}","func":"{func}",)"
       R"("msg":"a <b> & \"c\""})"
       "\n"},
      {"level only with a level encoder, integer time without a time encoder",
       R"({"messageKey":"msg","levelKey":"level","timeKey":"time"})",
       Level::kWarn, "",
       R"({"time":1723616964123456789,"msg":"a <b> & \"c\""})"
       "\n"},
      {"no keys", R"({"levelEncoder":"capital","timeEncoder":"nanos"})",
       Level::kWarn, "", "{}\n"},
      {"lower case and full caller",
       R"({"levelKey":"L","callerKey":"C","levelEncoder":"anything",
           "callerEncoder":"full"})",
       Level::kWarn, "",
       R"({"L":"warn","C":"{file}:{line}"})"
       "\n"},
      {"caller without an encoder is short", R"({"callerKey":"C"})",
       Level::kWarn, "",
       R"({"C":"utils/log_encoder_test.cc:{line}"})"
       "\n"},
      {"capital colour", R"({"levelKey":"L","levelEncoder":"capitalColor"})",
       Level::kWarn, "",
       R"({"L":"\u001b[33mWARN\u001b[0m"})"
       "\n"},
      {"colour", R"({"levelKey":"L","levelEncoder":"color"})", Level::kError,
       "",
       R"({"L":"\u001b[31merror\u001b[0m"})"
       "\n"},
      {"line ending", R"({"messageKey":"m","lineEnding":"\r\n"})", Level::kWarn,
       "",
       R"({"m":"a <b> & \"c\""})"
       "\r\n"},
      {"skipped line ending",
       R"({"messageKey":"m","lineEnding":"\r\n","skipLineEnding":true})",
       Level::kWarn, "", R"({"m":"a <b> & \"c\""})"},
      {"stack trace when the entry has one",
       R"({"messageKey":"m","stacktraceKey":"st"})", Level::kError, "f\n\tx",
       R"({"m":"a <b> & \"c\"","st":"f\n\tx"})"
       "\n"},
      {"custom layout", R"({"timeKey":"t","timeEncoder":{"layout":"%H:%M"}})",
       Level::kWarn, "",
       R"({"t":"06:29"})"
       "\n"},
  };
  // Taken once, so the cases share one line number. The short caller form expects this file to sit
  // in a directory named utils.
  const core::SourceLocation loc = core::SourceLocation::current();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<LoggerConfig> config = DecodeLoggerConfig(
        R"({"loggerSettings":{"encoderConfig":)" + c.config + "}}");
    ASSERT_TRUE(config) << config.error().Message();
    // Entry holds views of the message and stack, so c.stack has to outlive it; `cases` sees to
    // that.
    Entry entry{c.level, core::Instant(kSeconds, kNanos, 0), loc,
                "a <b> & \"c\"", c.stack};
    std::string got;
    AppendJsonEntry(got, config->logger_settings.encoder_config, entry);
    std::string want = ReplaceAll(c.want, "{line}", std::to_string(loc.line()));
    want = ReplaceAll(want, "{file}", loc.file_name());
    want = ReplaceAll(want, "{func}", loc.function_name());
    EXPECT_EQ(got, want);
  }
}

TEST(AppendConsoleEntryTest, TabSeparatedWithStackOnTheNextLines) {
  const core::SourceLocation loc = core::SourceLocation::current();
  // Uses the line recorded in loc, not the line of this statement.
  const std::string caller =
      "utils/log_encoder_test.cc:" + std::to_string(loc.line());
  struct Case {
    std::string name;
    Entry input;
    std::string want;
  };
  // An offset of 3600 moves 06:29:24 to 07:29:24 with +0100. The stack text has no final line feed
  // of its own; the encoder adds the one that ends the entry.
  const std::vector<Case> cases = {
      {"with stack",
       {Level::kWarn, core::Instant(kSeconds, kNanos, 3600), loc, "w",
        "f\n\tm"},
       "2024-08-14T07:29:24.123+0100\tWARN\t" + caller + "\tw\nf\n\tm\n"},
      {"without stack",
       {Level::kDebug, core::Instant(kSeconds, kNanos, 0), loc, "d", ""},
       "2024-08-14T06:29:24.123Z\tDEBUG\t" + caller + "\td\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    AppendConsoleEntry(got, c.input);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace utils
