// telegram-flights rebuild over a table of stored telegrams only: a private
// PostgreSQL is filled (server-side, from generate_series) with N telegrams,
// four a flight (FPL, DLA, DEP, ARR; N/4 flights of distinct callsigns over
// a few aerodromes), then FlightStore::Rebuild computes every flight. Prints
// the time, the rate and the peak resident memory before and after. Then,
// over that table, the cost of the service's link: 4,000 more telegrams
// linked one a call (as the sequential mode does) and 100 a call (as a
// pipelined batch).
//
//   bench_flights_rebuild [N [WORKERS]]   (default 1,000,000 and 4)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "internal/domain/aviation.h"
#include "internal/infra/config/config.h"
#include "internal/infra/postgres/db.h"
#include "internal/infra/postgres/flight_store.h"
#include "tests/support/servers.h"

namespace {

// getrusage reports the highest resident size the process has had so far, in kilobytes on Linux.
// The figure can't fall, so a later reading shows growth only where it passes the earlier peak.
long PeakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Flight i: callsign "T" + hex(i), one of five departures, EOBT spread over
// a day; every telegram received at 2024-06-10T20:00Z.
std::string FillSql(long n, char prefix = 'T') {
  // Whole flights only: a remainder of n by 4 is dropped, so n = 10 gives 2 flights and 8
  // telegrams. Below 4 the series runs from 0 to -1 and inserts nothing.
  const long flights = n / 4;
  // Each i is crossed with the four kinds, giving four rows a flight. With a UTC session, i = 7
  // gives callsign T7, departure EHAM (7 % 5 + 1 = 3) and EOBT 0207; its envelope reads 100007,
  // two hours earlier, DLA says 0237, DEP 0242 and ARR 0347. The spread of 960 minutes puts the
  // last EOBT at 17:59 and the last arrival at 19:39, so every time stays on the one day and
  // before the common receipt at 20:00.
  return "INSERT INTO aviation.telegrams (uuid, category, content, "
         "received_at, parsed_at, dispatched_at) "
         "SELECT gen_random_uuid(), k, "
         "  format(E'ZCZC QXA%s 10%s\\nFF EGLLZPZX\\n10%s "
         "LFPGZPZX\\n%s\\nNNNN',"
         "    i, hh || mm, hh || mm, CASE k"
         "    WHEN 'FPL' THEN format(E'(FPL-%s-IS\\n-A320/M-SDE2E3FGHIJ1RWY/LB1"
         "\\n-%s%s\\n-N0450F350 DCT ABCDE UN491 FGHIJ DCT\\n-EGLL0105 EGKK"
         "\\n-PBN/A1B1 DOF/240610)', cs, dep, eobt)"
         "    WHEN 'DLA' THEN format('(DLA-%s-%s%s-EGLL-DOF/240610)', cs, dep,"
         "      to_char(t + interval '30 minutes', 'HH24MI'))"
         "    WHEN 'DEP' THEN format('(DEP-%s-%s%s-EGLL-DOF/240610)', cs, dep,"
         "      to_char(t + interval '35 minutes', 'HH24MI'))"
         "    ELSE format('(ARR-%s-%s-EGLL%s)', cs, dep,"
         "      to_char(t + interval '100 minutes', 'HH24MI')) END),"
         "  timestamptz '2024-06-10 20:00Z', now(), now()"
         " FROM generate_series(0, " +
         std::to_string(flights - 1) +
         ") AS i,"
         " LATERAL (SELECT '" +
         std::string(1, prefix) +
         "' || upper(to_hex(i)) AS cs,"
         "   (ARRAY['LFPG','EDDF','EHAM','LEMD','LIRF'])[i % 5 + 1] AS dep,"
         "   timestamptz '2024-06-10 02:00Z' + (i % 960) * interval '1 minute'"
         "     AS t) f,"
         " LATERAL (SELECT to_char(f.t, 'HH24MI') AS eobt,"
         "   to_char(f.t - interval '2 hours', 'HH24') AS hh,"
         "   to_char(f.t - interval '2 hours', 'MI') AS mm) g,"
         " unnest(ARRAY['FPL','DLA','DEP','ARR']) AS k";
}

}  // namespace

// A step that fails prints its reason to stderr and ends the run with status 1, so a table is
// printed only for a phase that completed.
int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int workers = argc > 2 ? std::atoi(argv[2]) : 4;
  auto cluster = testsupport::PostgresCluster::Start();
  if (!cluster) {
    std::fprintf(stderr, "%s\n", cluster.error().Message().c_str());
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  if (auto s = (*cluster)->Exec(FillSql(n)); !s) {
    std::fprintf(stderr, "fill: %s\n", s.error().Message().c_str());
    return 1;
  }
  const double fill =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  config::Config cfg;
  cfg.Postgres.URL = (*cluster)->Url();
  // The pool's limit is one connection above the number of workers: 5 for the default 4.
  cfg.Postgres.MaxConns = workers + 1;
  cfg.Postgres.MinConns = 0;
  auto db = postgres::ProvideDB(cfg);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Message().c_str());
    return 1;
  }
  postgres::FlightStore store(**db);
  // Read after the fill and the opening of the database, so that what those needed already counts
  // in the "before" figure.
  const long rss_before = PeakRssKb();
  t0 = std::chrono::steady_clock::now();
  auto stats = store.Rebuild({}, std::nullopt, {}, workers);
  // The clock stops before the result is checked or printed.
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  if (!stats) {
    std::fprintf(stderr, "rebuild: %s\n", stats.error().Message().c_str());
    return 1;
  }
  // The rate divides the telegrams the rebuild itself counted, not the n asked for, which may be
  // up to 3 more. Changed rows adds flights and messages together.
  std::printf(
      "| telegrams | workers | fill s | groups | flights | changed rows | "
      "rebuild s | "
      "telegrams/s | peak RSS before MB | peak RSS after MB |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n"
      "| %lld | %d | %.1f | %lld | %lld | %lld | %.1f | %.0f | %.1f | %.1f |\n",
      static_cast<long long>(stats->telegrams), workers, fill,
      static_cast<long long>(stats->groups),
      static_cast<long long>(stats->flights),
      static_cast<long long>(stats->changed_flights + stats->changed_messages),
      took, static_cast<double>(stats->telegrams) / took, rss_before / 1024.0,
      PeakRssKb() / 1024.0);
  // The link of the service over the filled table.
  if (auto s = (*cluster)->Exec(FillSql(8000, 'L')); !s) {
    std::fprintf(stderr, "fill: %s\n", s.error().Message().c_str());
    return 1;
  }
  // Telegrams that already have a flight_messages row are left out, which keeps those the rebuild
  // linked away from the timing. Newlines become \x01 so that each row stays on one line of the
  // text result. The uuids are random, so ordering by them mixes flights and kinds across both
  // halves.
  auto rows = (*cluster)->Exec(
      "SELECT uuid, translate(content, E'\\n', E'\\x01'), "
      "received_at FROM aviation.telegrams t WHERE NOT EXISTS (SELECT 1 FROM "
      "aviation.flight_messages m WHERE m.telegram_uuid = t.uuid) "
      "ORDER BY uuid");
  if (!rows) {
    std::fprintf(stderr, "read: %s\n", rows.error().Message().c_str());
    return 1;
  }
  std::vector<domain::ParsedMessage> fresh;
  std::istringstream lines(*rows);
  for (std::string line; std::getline(lines, line);) {
    // The first and the last tab bound the content, so a tab inside it would not cut it short.
    const std::size_t a = line.find('\t'), b = line.rfind('\t');
    domain::ParsedMessage m;
    m.Uuid = line.substr(0, a);
    m.Content = line.substr(a + 1, b - a - 1);
    // Puts back the line breaks the query replaced, since the telegram's layout depends on them.
    std::replace(m.Content.begin(), m.Content.end(), '\x01', '\n');
    // FillSql gives every row this same instant, so the third column is not parsed.
    m.ReceivedAt = core::Instant(1718049600, 0);  // 2024-06-10T20:00Z
    fresh.push_back(std::move(m));
  }
  // The 8,000 added telegrams split into 4,000 for each way of linking; the second half runs with
  // the first already linked.
  const std::size_t half = fresh.size() / 2;
  t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < half; ++i) {
    if (auto c = store.Link({}, std::span(&fresh[i], 1)); !c) {
      std::fprintf(stderr, "link: %s\n", c.error().Message().c_str());
      return 1;
    }
  }
  const double one =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  t0 = std::chrono::steady_clock::now();
  // From 4,000 to 8,000 this makes 40 calls. The minimum shortens the last span when fewer than
  // 100 remain, so it can't run past the end of the vector.
  for (std::size_t i = half; i < fresh.size(); i += 100) {
    const std::size_t k = std::min<std::size_t>(100, fresh.size() - i);
    if (auto c = store.Link({}, std::span(&fresh[i], k)); !c) {
      std::fprintf(stderr, "link: %s\n", c.error().Message().c_str());
      return 1;
    }
  }
  const double batched =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  std::printf(
      "\n| link | telegrams | us per telegram | telegrams/s |\n"
      "|---|---|---|---|\n"
      "| one a call | %zu | %.0f | %.0f |\n"
      "| 100 a call | %zu | %.0f | %.0f |\n\n",
      half, one * 1e6 / static_cast<double>(half),
      static_cast<double>(half) / one, fresh.size() - half,
      batched * 1e6 / static_cast<double>(fresh.size() - half),
      static_cast<double>(fresh.size() - half) / batched);

  // What the flights came to: all arrived when the engine read every
  // telegram.
  auto states = store.CountByState({});
  if (!states) {
    std::fprintf(stderr, "states: %s\n", states.error().Message().c_str());
    return 1;
  }
  // Counted after both link passes, so the L flights are included beside the rebuilt T ones.
  for (const auto& [state, count] : *states) {
    std::printf("%s: %lld\n", state.c_str(), static_cast<long long>(count));
  }
  return 0;
}
