/*
 * Brings the database up to date, then makes sure each configured NATS stream is there, stopping
 * at the first step that fails. RunSetup drives it: Migrate handles PostgreSQL, then Stream runs
 * once per stream over one shared JetStream handle. Both report through the caller's `say` and
 * count into the same Tally, from which RunSetup words the closing line.
 */
#include "internal/infra/setup/setup.h"

#include <fmt/format.h>

#include <memory>
#include <stop_token>
#include <utility>

#include "internal/infra/nats/status.h"
#include "internal/infra/nats/stream_setup.h"
#include "internal/infra/postgres/conn.h"
#include "internal/infra/postgres/conninfo.h"
#include "internal/infra/setup/migrate.h"

namespace setup {
namespace {

using namespace std::chrono_literals;

// The raw stream's age limit as the service makes it (ProvideJetStream);
// the records and flight changes are kept as long.
constexpr std::chrono::nanoseconds kStreamMaxAge = 24h;

std::string Replicas(int n) {
  return n == 1 ? "1 replica" : fmt::format("{} replicas", n);
}

// Shared by all steps of one run. Applied migrations count as created, so the closing line adds
// migrations and streams together.
struct Tally {
  int created = 0;
  int present = 0;
};

// Speaks only after ApplyMigrations has succeeded: when a migration fails, no line is said even
// for those applied before it.
core::Status Migrate(const config::Config& cfg, const Say& say, Tally& tally) {
  // Declared before `conn` so that it is destroyed after it: the connection borrows from these
  // settings.
  core::Result<postgres::ConnInfo> info =
      postgres::ParseConnString(cfg.Postgres.URL);
  if (!info)
    return std::move(info).error().Wrap("failed to connect to database");
  // No one requests a stop on this source, so its tokens never cancel the work.
  std::stop_source never;
  core::Result<std::unique_ptr<postgres::Conn>> conn =
      postgres::Conn::Open(*info, never.get_token());
  if (!conn)
    return std::move(conn).error().Wrap("failed to connect to database");
  core::Result<MigrationReport> report =
      ApplyMigrations(**conn, BuiltInMigrations(), never.get_token());
  if (!report)
    return std::move(report).error().Wrap("failed to apply migrations");
  for (const Migration* m : report->already) {
    say(fmt::format("migration {}: already applied", MigrationLabel(*m)));
    ++tally.present;
  }
  for (const Migration* m : report->applied) {
    say(fmt::format("migration {}: applied", MigrationLabel(*m)));
    ++tally.created;
  }
  // Versions this binary doesn't hold are told but not counted, and they don't fail the run.
  for (int version : report->unknown) {
    say(fmt::format(
        "migration {:04}: recorded by the database, unknown to this binary "
        "(set up by a newer version)",
        version));
  }
  return core::Ok();
}

// One stream: `what` names it in the account ("output stream"), `key` the
// configuration key of its subject (empty for the raw stream, found by
// name).
core::Status Stream(nats::JetStream& js, std::string_view what,
                    std::string_view key, const nats::StreamPlan& plan,
                    const Say& say, Tally& tally) {
  // An empty key makes the look-up go by the stream's name instead of its subject.
  core::Result<nats::StreamOutcome> done =
      nats::EnsureStream(js, plan, /*by_name=*/key.empty());
  if (!done) {
    // A request that timed out because no server was ever reached says
    // less than the connection's own state.
    if (core::Status c = nats::ConnectionStatus(js); !c) {
      // The error in `done` is dropped here in favour of the connection's.
      return std::move(c).error().Wrap("failed to connect to NATS");
    }
    return std::move(done).error().Wrap(
        fmt::format("failed to set up {}", what));
  }
  if (done->created) {
    say(fmt::format("{} {} ({}): created with {}", what, done->stream,
                    plan.subject, Replicas(plan.replicas)));
    ++tally.created;
  } else if (key.empty()) {
    say(fmt::format("{} {}: already there", what, done->stream));
    ++tally.present;
  } else {
    // The name comes from the outcome, not the plan: a stream found by its subject may be called
    // something else.
    say(fmt::format("{} {} stores {} \"{}\": already there", what, done->stream,
                    key, plan.subject));
    ++tally.present;
  }
  return core::Ok();
}

// An empty `name` means not configured: base "TG" with suffix "_DEAD" gives "TG_DEAD".
std::string OrDefault(const std::string& name, const std::string& base,
                      std::string_view suffix) {
  return name.empty() ? base + std::string(suffix) : name;
}

}  // namespace

core::Status RunSetup(const config::Config& cfg, logging::Logger& logger,
                      const SetupOptions& options, const Say& say) {
  Tally tally;
  // The database comes first, so a failure here returns before any NATS connection is tried.
  if (core::Status s = Migrate(cfg, say, tally); !s) return s;

  nats::JetStreamOptions js_options;
  js_options.request_wait = options.request_wait;
  // The raw stream is left to the Stream call below, which applies the chosen replicas and reports
  // and counts the result.
  js_options.ensure_stream = false;
  auto js = nats::ProvideJetStream(cfg, logger, js_options);
  if (!js) return std::move(js).error();

  const std::string& base = cfg.NATS.Stream;
  const int replicas = options.replicas;
  // The empty key `{}` marks the raw stream.
  if (core::Status s = Stream(**js, "raw stream", {},
                              {.name = base,
                               .subject = nats::TelegramSubject(cfg),
                               .replicas = replicas,
                               .max_age = kStreamMaxAge},
                              say, tally);
      !s) {
    return s;
  }
  if (core::Status s =
          Stream(**js, "output stream", "publisher.topic",
                 {.name = OrDefault(options.output_stream, base, "_PARSED"),
                  .subject = cfg.Publisher.Topic,
                  .replicas = replicas,
                  .max_age = kStreamMaxAge},
                 say, tally);
      !s) {
    return s;
  }
  // An empty topic means the feature is off: no stream, no line, no count.
  if (!cfg.Publisher.DeadLetterTopic.empty()) {
    // No max_age is given here, unlike the other streams, because dead letters are kept until
    // removed.
    if (core::Status s = Stream(
            **js, "dead-letter stream", "publisher.dead_letter_topic",
            {.name = OrDefault(options.dead_letter_stream, base, "_DEAD"),
             .subject = cfg.Publisher.DeadLetterTopic,
             .replicas = replicas},
            say, tally);
        !s) {
      return s;
    }
  }
  if (!cfg.Publisher.FlightTopic.empty()) {
    if (core::Status s =
            Stream(**js, "flight stream", "publisher.flight_topic",
                   {.name = OrDefault(options.flight_stream, base, "_FLIGHTS"),
                    .subject = cfg.Publisher.FlightTopic,
                    .replicas = replicas,
                    .max_age = kStreamMaxAge},
                   say, tally);
        !s) {
      return s;
    }
  }

  // With 2 migrations and 3 streams all in place, `present` is 5 and the line says "all 5 already
  // there".
  if (tally.created == 0) {
    say(fmt::format("Setup complete: nothing changed, all {} already there",
                    tally.present));
  } else {
    say(fmt::format("Setup complete: {} created or applied, {} already there",
                    tally.created, tally.present));
  }
  return core::Ok();
}

}  // namespace setup
