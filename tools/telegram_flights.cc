// telegram-flights: links telegram files to flights offline, without NATS
// or PostgreSQL, and prints the flights as JSON lines; and answers questions
// about the flights the service keeps in PostgreSQL.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/instant.h"
#include "internal/core/json_writer.h"
#include "internal/flights/engine.h"
#include "internal/flights/flight_json.h"
#include "internal/infra/config/config.h"
#include "internal/infra/postgres/db.h"
#include "internal/infra/postgres/flight_query.h"
#include "internal/infra/postgres/flight_store.h"
#include "internal/infra/version_info/version_info.h"
#include "internal/parsers/regex.h"
#include "pkg/utils/log.h"
#include "tools/telegram_files.h"

namespace {

// Writes all of `data`, going on from `done` when the system takes only a part of it. On false,
// part of the data may already be out, and errno still holds the reason, which the callers print.
bool WriteAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal came before any byte was written; `done` has not moved, so the same bytes are
      // tried again.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads `n` digits at `pos` of `s`, advancing `pos`.
std::optional<int> Number(std::string_view s, std::size_t& pos, std::size_t n) {
  // `pos` never passes the end of `s`, since Number and Take advance it only over characters that
  // are there, so this unsigned subtraction cannot wrap. On failure `pos` stays where it was.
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

// Consumes one character if it is one of `chars`. A refusal leaves `pos` alone, which lets
// ParseTime try an optional part, such as the seconds, and go on from the same place when it is
// missing.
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
  // One position runs through the whole text: each step takes its part or ends the parse. Digit
  // counts are fixed, so "2024-6-10" fails at the month. Ranges are checked only once everything
  // is read.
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
  // The seconds are optional, but a colon here commits to them: "12:30:Z" is refused. A fraction
  // can follow only after seconds.
  if (Take(s, pos, ":")) {
    const auto sec = Number(s, pos, 2);
    if (!sec) return std::nullopt;
    second = *sec;
    if (Take(s, pos, ".")) {
      int digits = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits after the ninth are read but dropped, so the fraction is cut and not rounded, and
        // `nanos` stays below one billion, which fits in 32 bits.
        if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
        ++pos;
      }
      if (digits == 0) return std::nullopt;
      // Scales a short fraction up to nanoseconds: ".5" gives 5 with one digit, then eight
      // multiplications make it 500000000. With nine digits or more the loop does nothing.
      for (int i = digits; i < 9; ++i) nanos *= 10;
    }
  }
  int offset = 0;
  // Without a Z there must be a signed offset, so a time with no zone is refused and not taken as
  // UTC or local time.
  if (!Take(s, pos, "Zz")) {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) {
      return std::nullopt;
    }
    const int sign = s[pos++] == '-' ? -1 : 1;
    const auto oh = Number(s, pos, 2);
    if (!oh || !Take(s, pos, ":")) return std::nullopt;
    const auto om = Number(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // Seconds east of UTC: "+02:00" gives 7200 and "-12:00" gives -43200.
    offset = sign * (*oh * 3600 + *om * 60);
  }
  // Text left over after the zone is an error. A leap second (":60") is refused too. The day has
  // only its lower limit here; the round trip below finds the upper one, which depends on the
  // month and year.
  if (pos != s.size() || *month < 1 || *month > 12 || *day < 1 || *hour > 23 ||
      *minute > 59 || second > 59) {
    return std::nullopt;
  }
  const int64_t days = core::DaysFromCivil(*year, *month, *day);
  // A day past the end of its month would count on into the next month.
  const core::CivilDate back = core::CivilFromDays(days);
  // For example, 2023-02-29 comes back as 1 March, so the month differs and the text is refused,
  // while 2024-02-29 comes back unchanged.
  if (back.month != *month || back.day != *day) return std::nullopt;
  // The offset is subtracted to get to UTC: 14:30 at +02:00 becomes 12:30. This can cross a day or
  // month: 2024-01-31T16:30:00-12:00 is 04:30 on 1 February. `days` is 64 bits wide, which makes
  // the sum so as well.
  const int64_t seconds =
      days * 86400 + *hour * 3600 + *minute * 60 + second - offset;
  return core::Instant(seconds, nanos);
}

// "30m", "24h", "7d", "90s": a span of time back from now.
std::optional<int64_t> ParseDurationSeconds(std::string_view s) {
  // The shortest duration is one digit and its unit.
  if (s.size() < 2) return std::nullopt;
  std::size_t pos = 0;
  // Everything before the last character must be digits, so a sign, a space or a compound such as
  // "1h30m" is refused.
  const auto n = Number(s, pos, s.size() - 1);
  if (!n) return std::nullopt;
  switch (s.back()) {
    case 's':
      return *n;
    case 'm':
      // Widened before the multiplication, here and below, because the product can pass the range
      // of int: "30000d" is 2592000000 seconds.
      return int64_t{*n} * 60;
    case 'h':
      return int64_t{*n} * 3600;
    case 'd':
      return int64_t{*n} * 86400;
  }
  return std::nullopt;
}

// "2024-06-10" (the start of that UTC day) or a date and time with a zone.
std::optional<core::Instant> ParseDate(std::string_view s) {
  // Ten characters can only be a bare day; any other text of that length fails in ParseTime once
  // the time is added.
  if (s.size() == 10) return ParseTime(std::string(s) + "T00:00:00Z");
  return ParseTime(s);
}

// The length is checked as well because ParseDate also takes a full date and time, and --date is
// to name a day alone.
bool ValidDay(std::string_view s) {
  return s.size() == 10 && ParseDate(s).has_value();
}

// Threads of a rebuild, each with a connection.
constexpr int kRebuildWorkers = 4;

// The service's database, from its configuration (APP_ENV, ORVELT_*).
core::Result<std::unique_ptr<postgres::DB>> OpenDatabase() {
  core::Result<config::Config> cfg = config::ProvideConfig();
  if (!cfg) return tl::unexpected(cfg.error());
  // Replaces the pool sizes of the service's configuration. No connection is held in reserve, and
  // the limit of five gives each rebuild thread its own and leaves one over.
  cfg->Postgres.MinConns = 0;
  cfg->Postgres.MaxConns = kRebuildWorkers + 1;
  return postgres::ProvideDB(*cfg);
}

// Pads `s` to `width` columns (texts here are ASCII).
std::string Pad(const std::string& s, std::size_t width) {
  // At least one space follows the text, so columns never run together: "EGLL" at width 4 takes
  // five characters. A longer text is not cut; it pushes the rest of its row to the right.
  return s.size() >= width ? s + " "
                           : s + std::string(width - s.size() + 1, ' ');
}

// The header is there even without rows, so n flights give n + 1 lines. An empty destination or
// EOBT prints as "-" to keep the number of fields in a row the same. The column widths here and
// the header text must be changed together.
std::string FlightsTable(const std::vector<postgres::FlightRow>& rows) {
  std::string out =
      "FLIGHT_ID                            ACID     ADEP ADES EOBT           "
      "       STATE     VERSION\n";
  for (const postgres::FlightRow& f : rows) {
    out += Pad(f.flight_id, 36) + Pad(f.aircraft_id, 7) +
           Pad(f.departure_aerodrome, 4) +
           Pad(f.destination_aerodrome.empty() ? "-" : f.destination_aerodrome,
               4) +
           Pad(f.eobt.empty() ? "-" : f.eobt, 20) + Pad(f.state, 9) +
           std::to_string(f.version) + "\n";
  }
  return out;
}

// One message as a JSON line; uuids need no escaping.
std::string MessageJson(const postgres::MessageEntry& m) {
  // A message on no flight gets a bare null, without quotes, as its flight_id.
  std::string out =
      "{\"telegram_uuid\":\"" + m.telegram_uuid + "\",\"flight_id\":" +
      (m.flight_id.empty() ? "null" : "\"" + m.flight_id + "\"") + ",";
  // The writer adds to the same string. The braces are written by hand around its members, so the
  // text before it must end in a comma and the closing brace must come after its last call.
  core::JsonWriter w(out);
  w.Member("category", m.category);
  w.Member("role", m.role);
  w.Member("reason", m.reason);
  w.Member("filed_at", m.filed_at);
  w.Member("received_at", m.received_at);
  w.Key("candidates");
  w.BeginArray();
  for (const std::string& c : m.candidates) w.String(c);
  w.EndArray();
  out += "}\n";
  return out;
}

// The telegram's uuid comes last and is not padded, so the candidates can follow it on the same
// line and each message stays one line. RunUnlinked asks for the candidates; RunShow does not.
std::string MessagesTable(const std::vector<postgres::MessageEntry>& rows,
                          bool with_candidates) {
  std::string out =
      "FILED_AT             RECEIVED_AT          CAT ROLE      REASON         "
      "        TELEGRAM\n";
  for (const postgres::MessageEntry& m : rows) {
    out += Pad(m.filed_at.empty() ? "-" : m.filed_at, 20) +
           Pad(m.received_at, 20) +
           Pad(m.category.empty() ? "-" : m.category, 3) + Pad(m.role, 9) +
           Pad(m.reason.empty() ? "-" : m.reason, 22) + m.telegram_uuid;
    if (with_candidates && !m.candidates.empty()) {
      out += " candidates:";
      for (const std::string& c : m.candidates) out += " " + c;
    }
    out += "\n";
  }
  return out;
}

// Returns the exit status, so that a command can report an error and end with `return Fail(...)`.
int Fail(const core::Error& err) {
  std::fprintf(stderr, "telegram-flights: %s\n", err.Message().c_str());
  return 1;
}

// Takes the complete output of a command and gives its exit status: 1 if it could not all be
// written, for instance on a full disk.
int Print(const std::string& out) {
  if (!WriteAll(STDOUT_FILENO, out)) {
    std::fprintf(stderr, "telegram-flights: cannot write output: %s\n",
                 std::strerror(errno));
    return 1;
  }
  return 0;
}

// Finding no flight is a success here: the table is then its header alone, and the JSON output is
// empty.
int RunList(const postgres::FlightFilter& filter, bool json) {
  auto db = OpenDatabase();
  if (!db) return Fail(db.error());
  auto rows = postgres::ListFlights(**db, {}, filter);
  if (!rows) return Fail(rows.error());
  if (!json) return Print(FlightsTable(*rows));
  std::string out;
  for (const postgres::FlightRow& f : *rows) out += f.json + "\n";
  return Print(out);
}

// `key` may be a flight id or an aircraft id, so several flights can match, each with its own
// history query. Unlike list, a key that matches nothing is an error with status 1.
int RunShow(const std::string& key, bool json) {
  auto db = OpenDatabase();
  if (!db) return Fail(db.error());
  auto rows = postgres::FindFlights(**db, {}, key);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) {
    std::fprintf(stderr, "telegram-flights: no flight %s\n", key.c_str());
    return 1;
  }
  // Gathered in full before printing, so that a failing history query for a later flight leaves
  // standard output empty and not half written.
  std::string out;
  for (const postgres::FlightRow& f : *rows) {
    auto history = postgres::FlightHistory(**db, {}, f.flight_id);
    if (!history) return Fail(history.error());
    if (json) {
      out += f.json + "\n";
      for (const postgres::MessageEntry& m : *history) out += MessageJson(m);
      continue;
    }
    // A blank line between two flights, with none before the first.
    if (!out.empty()) out += "\n";
    out += FlightsTable({f});
    out += "updated_at: " + f.updated_at + "\n" + f.json + "\n\n";
    out += MessagesTable(*history, false);
  }
  return Print(out);
}

// Takes the window back from this machine's clock, in whole seconds: at 1718020800 with 86400
// (24h), messages are asked for from 1717934400 on.
int RunUnlinked(int64_t since_seconds, bool json) {
  auto db = OpenDatabase();
  if (!db) return Fail(db.error());
  const core::Instant since(
      core::Instant::NowUtc().UnixSeconds() - since_seconds, 0);
  auto rows = postgres::UnlinkedMessages(**db, {}, since);
  if (!rows) return Fail(rows.error());
  if (!json) return Print(MessagesTable(*rows, true));
  std::string out;
  for (const postgres::MessageEntry& m : *rows) out += MessageJson(m);
  return Print(out);
}

// An empty `since` rebuilds from all stored telegrams. Progress goes to standard error and the
// final summary to standard output, so the summary can be redirected alone.
int RunRebuild(std::optional<core::Instant> since) {
  auto db = OpenDatabase();
  if (!db) return Fail(db.error());
  postgres::FlightStore store(**db);
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  const auto start = std::chrono::steady_clock::now();
  // Read from the steady clock, so setting the system time during a long rebuild does not distort
  // the progress line or the rate.
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                         start)
        .count();
  };
  auto stats = store.Rebuild(
      {}, since,
      [&](const postgres::FlightStore::RebuildStats& s) {
        // The progress line redraws itself with a carriage return, which would only clutter a log
        // file or a pipe.
        if (!terminal) return;
        std::fprintf(stderr,
                     "\rtelegrams %lld, groups %lld, flights %lld, changed "
                     "%lld, %.0f s ",
                     static_cast<long long>(s.telegrams),
                     static_cast<long long>(s.groups),
                     static_cast<long long>(s.flights),
                     static_cast<long long>(s.changed_flights), seconds());
      },
      kRebuildWorkers);
  // Ends the progress line before anything else is printed, so an error message starts on a line
  // of its own.
  if (terminal) std::fprintf(stderr, "\n");
  if (!stats) return Fail(stats.error());
  // Read once, so that the time and the rate in the summary agree.
  const double took = seconds();
  // The changed rows are the sum of the two numbers in brackets. 12000 telegrams in 4 seconds give
  // 3000 telegrams/s; the test for zero avoids a division by zero.
  return Print(fmt::format(
      "telegrams {}, groups {}, flights {}, changed rows {} (flights {}, "
      "messages {}), time {:.1f} s, {:.0f} telegrams/s\n",
      stats->telegrams, stats->groups, stats->flights,
      stats->changed_flights + stats->changed_messages, stats->changed_flights,
      stats->changed_messages, took,
      took > 0 ? static_cast<double>(stats->telegrams) / took : 0.0));
}

// Declares the subcommands, parses, then runs the one that was given. The options are bound by
// reference to local variables, which must therefore be declared before the parse and live through
// it. The value a variable starts with is the option's default.
int Run(int argc, char** argv) {
  CLI::App app{
      "Links ATS messages to flights offline: which telegram belongs to\n"
      "which flight, and what the flight's current plan and state are; and\n"
      "shows the flights the service keeps in its database (list, show,\n"
      "unlinked) or computes them again from the stored telegrams (rebuild).\n"
      "The database commands read the service's configuration (APP_ENV,\n"
      "ORVELT_*).",
      "telegram-flights"};
  // CLI11 adds a line end of its own when it prints the version, so the one in the text is taken
  // off.
  app.set_version_flag("--version", [] {
    std::string text = version_info::VersionText("telegram-flights");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  });
  // Exactly one subcommand must be given. The dispatch after the parse relies on this: what is
  // none of the four database commands is replay.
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
  // Has no check in the parser; it is read after the dispatch, where a bad value ends with status
  // 2.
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

  postgres::FlightFilter filter;
  bool list_json = false;
  CLI::App* list = app.add_subcommand(
      "list",
      "Lists the stored flights, by EOBT, at most 1000: a table, or with\n"
      "--json one JSON line per flight (the replay members with flight_id\n"
      "and version).");
  list->add_option("--acid", filter.acid, "aircraft identification");
  list->add_option("--from", filter.from, "departure aerodrome");
  list->add_option("--to", filter.to, "destination aerodrome");
  // Not checked against the listed states: an unknown one matches no flight and gives an empty
  // list with status 0.
  list->add_option("--state", filter.state,
                   "filed, delayed, departed, arrived or cancelled");
  list->add_option("--date", filter.date, "day of the EOBT, YYYY-MM-DD (UTC)")
      ->check([](const std::string& d) {
        // CLI11 takes an empty string from a check as "valid" and any other text as the error to
        // show.
        return ValidDay(d) ? std::string() : "not a date YYYY-MM-DD: " + d;
      });
  list->add_flag("--json", list_json, "JSON lines");

  std::string show_key;
  bool show_json = false;
  CLI::App* show = app.add_subcommand(
      "show",
      "Shows a flight (by FLIGHT_ID) or every flight of an aircraft id, each\n"
      "with its messages and their roles, oldest first.");
  show->add_option("FLIGHT_ID|ACID", show_key, "flight id or aircraft id")
      ->required();
  show->add_flag("--json", show_json,
                 "the flight's JSON line, then one line per message");

  // The default must itself be a valid duration, because the dispatch below uses the parsed result
  // without testing it.
  std::string unlinked_since = "24h";
  bool unlinked_json = false;
  CLI::App* unlinked = app.add_subcommand(
      "unlinked",
      "Lists the telegrams on no flight (orphan, ambiguous, unreadable)\n"
      "received within --since, oldest first (at most 10000), with their\n"
      "reasons.");
  unlinked
      ->add_option("--since", unlinked_since,
                   "how far back: 90s, 30m, 24h, 7d (default 24h)")
      ->check([](const std::string& d) {
        return ParseDurationSeconds(d) ? std::string()
                                       : "not a duration (30m, 24h, 7d): " + d;
      });
  unlinked->add_flag("--json", unlinked_json, "JSON lines");

  // Stays empty when --since is not given, which the dispatch turns into a rebuild of everything.
  std::string rebuild_since;
  CLI::App* rebuild = app.add_subcommand(
      "rebuild",
      "Computes every flight again from the stored telegrams (all, or those\n"
      "received since --since), in pages, and writes what differs. Safe\n"
      "while the service runs. Prints a progress line on a terminal and a\n"
      "summary: telegrams, groups, flights, changed rows, time.");
  rebuild
      ->add_option("--since", rebuild_since,
                   "YYYY-MM-DD or a date and time with a zone")
      ->check([](const std::string& d) {
        return ParseDate(d) ? std::string() : "not a date: " + d;
      });
  // This macro returns from Run by itself after --help, --version or a usage error; the code below
  // runs only with arguments that parsed and passed their checks.
  CLI11_PARSE(app, argc, argv);

  // A subcommand converts to true when it was given on the command line.
  if (*list) return RunList(filter, list_json);
  if (*show) return RunShow(show_key, show_json);
  if (*unlinked) {
    // The check on --since, or the default, guarantees a value here.
    return RunUnlinked(*ParseDurationSeconds(unlinked_since), unlinked_json);
  }
  if (*rebuild) {
    return RunRebuild(rebuild_since.empty() ? std::nullopt
                                            : std::optional<core::Instant>(
                                                  ParseDate(rebuild_since)));
  }

  // Replay from here on. The clock is read once, so all telegrams of a run share one time of
  // receipt however long the reading takes.
  core::Instant received_at = core::Instant::NowUtc();
  if (!received_at_text.empty()) {
    // ParseTime and not ParseDate: a bare day is refused here, since a time of receipt needs its
    // hour and zone.
    const std::optional<core::Instant> t = ParseTime(received_at_text);
    if (!t) {
      std::fprintf(stderr,
                   "telegram-flights: --received-at: \"%s\" is no date and "
                   "time with a zone (2024-06-10T12:30:00Z)\n",
                   received_at_text.c_str());
      // Differs from 1, which stands for a file that could not be read or output that could not be
      // written.
      return 2;
    }
    received_at = *t;
  }

  // Standard output is for the JSON lines alone.
  utils::SetDiagnosticStdoutFd(STDERR_FILENO);
  parsers::TuneAllocatorForMatching();

  // An unreadable file sets this to 1 and the loop goes on, so the flights from the other files
  // are still printed.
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
      // The whole text is moved, not copied; `data` is not used again in this round. The file name
      // goes along as the message's label.
      messages.push_back({std::move(*data), received_at, file});
      continue;
    }
    int k = 0;
    // The views point into `data`, which ends with this round of the loop, so each telegram is
    // copied into a string of its own. Labels count from 1 within a file: "day-1.tgm#1",
    // "day-1.tgm#2".
    for (std::string_view t : tools::SplitTelegrams(*data)) {
      messages.push_back(
          {std::string(t), received_at, file + "#" + std::to_string(++k)});
    }
  }

  // Runs once over the messages of all files together, because the messages of one flight may be
  // spread over several files.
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
