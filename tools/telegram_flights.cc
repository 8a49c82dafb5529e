// telegram-flights: links telegram files to flights offline, without NATS
// or PostgreSQL, and prints the flights as JSON lines.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/instant.h"
#include "internal/flights/engine.h"
#include "internal/flights/flight_json.h"
#include "internal/parsers/regex.h"
#include "pkg/utils/log.h"
#include "tools/telegram_files.h"

namespace {

bool WriteAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads `n` digits at `pos` of `s`, advancing `pos`.
std::optional<int> Number(std::string_view s, std::size_t& pos, std::size_t n) {
  if (s.size() - pos < n) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool Take(std::string_view s, std::size_t& pos, std::string_view chars) {
  if (pos >= s.size() || chars.find(s[pos]) == std::string_view::npos) {
    return false;
  }
  ++pos;
  return true;
}

// An ISO 8601 date and time with a zone, as RFC 3339 writes it:
// "2024-06-10T12:30:00Z", "2024-06-10T14:30:00.5+02:00"; the seconds may be
// left out ("2024-06-10T12:30Z"). The instant, with offset zero.
std::optional<core::Instant> ParseTime(std::string_view s) {
  std::size_t pos = 0;
  const auto year = Number(s, pos, 4);
  if (!year || !Take(s, pos, "-")) return std::nullopt;
  const auto month = Number(s, pos, 2);
  if (!month || !Take(s, pos, "-")) return std::nullopt;
  const auto day = Number(s, pos, 2);
  if (!day || !Take(s, pos, "Tt ")) return std::nullopt;
  const auto hour = Number(s, pos, 2);
  if (!hour || !Take(s, pos, ":")) return std::nullopt;
  const auto minute = Number(s, pos, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  int32_t nanos = 0;
  if (Take(s, pos, ":")) {
    const auto sec = Number(s, pos, 2);
    if (!sec) return std::nullopt;
    second = *sec;
    if (Take(s, pos, ".")) {
      int digits = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
        ++pos;
      }
      if (digits == 0) return std::nullopt;
      for (int i = digits; i < 9; ++i) nanos *= 10;
    }
  }
  int offset = 0;
  if (!Take(s, pos, "Zz")) {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) {
      return std::nullopt;
    }
    const int sign = s[pos++] == '-' ? -1 : 1;
    const auto oh = Number(s, pos, 2);
    if (!oh || !Take(s, pos, ":")) return std::nullopt;
    const auto om = Number(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  }
  if (pos != s.size() || *month < 1 || *month > 12 || *day < 1 || *hour > 23 ||
      *minute > 59 || second > 59) {
    return std::nullopt;
  }
  const int64_t days = core::DaysFromCivil(*year, *month, *day);
  // A day past the end of its month would count on into the next month.
  const core::CivilDate back = core::CivilFromDays(days);
  if (back.month != *month || back.day != *day) return std::nullopt;
  const int64_t seconds =
      days * 86400 + *hour * 3600 + *minute * 60 + second - offset;
  return core::Instant(seconds, nanos);
}

int Run(int argc, char** argv) {
  CLI::App app{
      "Links ATS messages to flights offline: which telegram belongs to\n"
      "which flight, and what the flight's current plan and state are.",
      "telegram-flights"};
  app.require_subcommand(1);
  CLI::App* replay = app.add_subcommand(
      "replay",
      "Reads telegram files and prints the flights they make.\n"
      "Each FILE is one raw telegram (\"-\" reads standard input); with\n"
      "--split each is a stream of telegrams, cut after every line that is\n"
      "exactly \"NNNN\" (a line that holds NNNN among other text does not\n"
      "cut). All telegrams count as received at --received-at, which\n"
      "resolves their filing times (DDHHMM); the result does not depend on\n"
      "the order of the files.\n"
      "Standard output: one JSON line per flight, ordered by EOBT and then\n"
      "aircraft identification, then one {\"unlinked\": {...}} line per\n"
      "message on no flight (orphan, ambiguous, unreadable). With --history\n"
      "each flight also lists its messages in replay order.\n"
      "A file that is missing or cannot be read is named on standard error\n"
      "with the reason; the other files are still read. Exit status 0 when\n"
      "every file was read, 1 otherwise.\n");
  bool history = false;
  bool split = false;
  std::string received_at_text;
  std::vector<std::string> files;
  replay->add_flag("--history", history,
                   "add each flight's messages (category, role, reason, "
                   "filed_at, file)");
  replay->add_flag("--split", split,
                   "treat each file as a stream of telegrams, cut after each "
                   "line that is exactly \"NNNN\"");
  replay->add_option("--received-at", received_at_text,
                     "time of receipt of every telegram, ISO 8601 with a "
                     "zone (2024-06-10T12:30:00Z); default: now");
  replay->add_option("FILE", files, "telegram files; - for standard input")
      ->required();
  CLI11_PARSE(app, argc, argv);

  core::Instant received_at = core::Instant::NowUtc();
  if (!received_at_text.empty()) {
    const std::optional<core::Instant> t = ParseTime(received_at_text);
    if (!t) {
      std::fprintf(stderr,
                   "telegram-flights: --received-at: \"%s\" is no date and "
                   "time with a zone (2024-06-10T12:30:00Z)\n",
                   received_at_text.c_str());
      return 2;
    }
    received_at = *t;
  }

  // Standard output is for the JSON lines alone.
  utils::SetDiagnosticStdoutFd(STDERR_FILENO);
  parsers::TuneAllocatorForMatching();

  int status = 0;
  std::vector<flights::InputMessage> messages;
  for (const std::string& file : files) {
    core::Result<std::string> data = tools::ReadInput(file);
    if (!data) {
      std::fprintf(stderr, "telegram-flights: %s\n",
                   data.error().Message().c_str());
      status = 1;
      continue;
    }
    if (!split) {
      messages.push_back({std::move(*data), received_at, file});
      continue;
    }
    int k = 0;
    for (std::string_view t : tools::SplitTelegrams(*data)) {
      messages.push_back(
          {std::string(t), received_at, file + "#" + std::to_string(++k)});
    }
  }

  const std::string out =
      flights::ResultJson(flights::Replay(messages), history);
  if (!WriteAll(STDOUT_FILENO, out)) {
    std::fprintf(stderr, "telegram-flights: cannot write output: %s\n",
                 std::strerror(errno));
    return 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
