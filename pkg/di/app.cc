/*
 * Wires the service together in one function: it loads the configuration, opens the database and
 * then the stream connection, wraps parser, stores and publishers in metric and batch layers, and
 * hands the result to the consumer. App owns the components while they refer to each other by
 * reference or raw pointer, so both the order of creation and the order of App's members matter. A
 * failing step returns its error at once, and HTTP serving starts last.
 */
#include "pkg/di/app.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/adapter/parser/aviation_parser.h"
#include "internal/adapter/parser/icao_parser.h"
#include "internal/infra/nats/stream_setup.h"

namespace di {

core::Result<std::unique_ptr<App>> InitializeApp() {
  auto app = std::make_unique<App>();

  auto cfg = config::ProvideConfig();
  // Returning early destroys the partly filled App; ~App tests ops for null because the first
  // failures happen before ops exists.
  if (!cfg) return std::move(cfg).error();
  app->cfg = std::make_unique<config::Config>(std::move(*cfg));

  auto logger = logging::ProvideLogger(*app->cfg);
  if (!logger) return std::move(logger).error();
  app->logger = std::move(*logger);
  app->logger->Info(
      "Processing mode",
      {logging::Field::String("mode", app->cfg->App.Mode),
       logging::Field::Int("batch_size", app->cfg->App.BatchSize)});
  // This only warns, and the start goes on. A loopback address, a token file, a certificate or an
  // empty listen address is each enough to leave the warning out.
  if (const config::HTTPConfig& http = app->cfg->HTTP;
      http.Insecure && !http.Listen.empty() &&
      !config::IsLoopbackListen(http.Listen) && http.TokenFile.empty() &&
      http.TLSCert.empty()) {
    app->logger->Warn(
        "HTTP endpoint served to every client without token or TLS",
        {logging::Field::String("listen", http.Listen)});
  }

  // Created this early because its default pause and hold values feed the stall limit below. Later
  // blocks add the observer, parse-ahead hook, batch handler and canaries, which must be set
  // before ProvideConsumer receives it.
  nats::ConsumerOptions consumer_options;
  // The loop beats on every fetch, every telegram and every retry of a held
  // one. Three fetch time-outs plus its longest single wait (a pause after a
  // failed fetch, a publish waiting for the stream, or the longest back-off
  // step of a held telegram with its jitter) without a beat mean it is stuck.
  const auto longest_hold =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          consumer_options.hold_max_retry * (1 + consumer_options.hold_jitter));
  // The std::max list needs one type, hence the nanoseconds. With a batch time-out of 5 s and a
  // longest wait of 36 s, say a 30 s back-off with jitter 0.2, the limit is 3 * 5 + 36 = 51 s.
  app->ops = std::make_unique<httpd::Operations>(
      3 * app->cfg->App.BatchTimeout +
      std::max({std::chrono::nanoseconds(consumer_options.fetch_error_pause),
                std::chrono::nanoseconds(nats::kLongestRequestWait),
                longest_hold}));
  consumer_options.observer = &app->ops->observer();

  auto db = postgres::ProvideDB(*app->cfg);
  if (!db) return std::move(db).error();
  app->db = std::move(*db);

  app->repository = postgres::ProvideRepository(*app->db, *app->logger);

  auto js = nats::ProvideJetStream(*app->cfg, *app->logger);
  if (!js) return std::move(js).error();
  app->js = std::move(*js);
  // A record or dead letter that no stream stores would be held for ever:
  // the start fails instead.
  if (core::Status st = nats::CheckStreamStores(*app->js, "publisher.topic",
                                                app->cfg->Publisher.Topic);
      !st) {
    return std::move(st).error();
  }
  if (const std::string& dead = app->cfg->Publisher.DeadLetterTopic;
      !dead.empty()) {
    if (core::Status st = nats::CheckStreamStores(
            *app->js, "publisher.dead_letter_topic", dead);
        !st) {
      return std::move(st).error();
    }
  }
  // Checked under the same condition that later creates the flight publisher, so a topic
  // configured while flights are off cannot fail the start.
  if (const std::string& flights = app->cfg->Publisher.FlightTopic;
      app->cfg->Flights.Enabled && !flights.empty()) {
    if (core::Status st = nats::CheckStreamStores(
            *app->js, "publisher.flight_topic", flights);
        !st) {
      return std::move(st).error();
    }
  }

  app->publisher = nats::ProvidePublisher(*app->js, *app->cfg, *app->logger);
  auto dead_letter = nats::ProvideDeadLetter(*app->js, *app->cfg);
  if (!dead_letter) return std::move(dead_letter).error();
  app->dead_letter = std::move(*dead_letter);
  // The configuration admits only the two profiles.
  if (app->cfg->Parser.Profile == config::kParserProfileIcao) {
    app->parser = adapter::ProvideIcaoParser();
  } else {
    app->parser = adapter::ProvideParser();
  }
  // Created ahead of the flight block because the linking store takes this pointer, which is null
  // in the sequential mode.
  if (app->cfg->App.Mode == config::kAppModePipelined) {
    app->batch_store = std::make_unique<postgres::BatchStore>(*app->db);
  }
  if (app->cfg->Flights.Enabled) {
    app->logger->Info("Flight state",
                      {logging::Field::String("enabled", "true"),
                       logging::Field::String(
                           "flight_topic", app->cfg->Publisher.FlightTopic)});
    app->flight_metrics =
        std::make_unique<metrics::FlightMetrics>(app->ops->registry());
    app->flight_store = std::make_unique<postgres::FlightStore>(*app->db);
    // The callback holds a raw pointer, which stays valid because App declares flight_metrics
    // before flight_store and so destroys it later.
    app->flight_store->OnLinked(
        [m = app->flight_metrics.get()](std::string_view role) {
          m->Linked(role).Inc();
        });
    app->linking_store = std::make_unique<postgres::LinkingStore>(
        *app->repository, app->batch_store.get(), *app->flight_store);
    // The timed linker wraps the linking store, and the single linker below wraps the timed one.
    // The batch path gets the timed linker directly, the single-telegram path the outer one.
    app->timed_linker = std::make_unique<metrics::InstrumentedLinkingStore>(
        *app->linking_store, *app->flight_metrics, app->ops->telegrams());
    app->single_linker = std::make_unique<app::RepublishingLinker>(
        *app->timed_linker,
        [store = app->flight_store.get()](
            std::stop_token stop,
            std::span<const domain::ParsedMessage> records) {
          return store->FlightsOf(std::move(stop), records);
        });
    if (!app->cfg->Publisher.FlightTopic.empty()) {
      app->flight_publisher = nats::ProvideFlightPublisher(
          *app->js, app->cfg->Publisher.FlightTopic, *app->logger);
    }
    app->flight_states = std::make_unique<metrics::FlightStateRefresher>(
        *app->flight_metrics,
        [store = app->flight_store.get()](std::stop_token stop) {
          return store->CountByState(std::move(stop));
        },
        kFlightStatesEvery);
    postgres::FlightStore* store = app->flight_store.get();
    // Operations is destroyed after the flight store these handlers point to, so ~App has to call
    // StopServing before the members go.
    app->ops->ServeFlights(
        {.by_id =
             [store](std::stop_token stop, std::string_view id) {
               return store->FlightJson(std::move(stop), id);
             },
         .by_acid =
             [store](std::stop_token stop, std::string_view acid) {
               return store->FlightsByAcid(std::move(stop), acid);
             }});
  }

  // Captured by reference below, counts stands for the object ops returned, not for this local
  // name, so the callbacks can be used after the function returns.
  metrics::TelegramMetrics& counts = app->ops->telegrams();
  app->repository->OnSkippedDuplicate([&counts] { counts.duplicates.Inc(); });
  app->counted_parser =
      std::make_unique<metrics::InstrumentedParser>(*app->parser, counts);
  app->counted_repository = std::make_unique<metrics::InstrumentedRepository>(
      *app->repository, counts);
  app->counted_publisher =
      std::make_unique<metrics::InstrumentedPublisher>(*app->publisher, counts);
  app->ahead_parser =
      std::make_unique<adapter::ParseAheadParser>(*app->counted_parser);
  // The prefix app:: still means the namespace, because lookup before :: ignores the local
  // variable app. With flights disabled the last two arguments are null; with only the flight
  // topic empty, just the last one is.
  app->processor = app::NewMessageProcessor(
      *app->ahead_parser, *app->counted_repository, *app->counted_publisher,
      *app->logger, app->single_linker.get(), app->flight_publisher.get());
  // The hook and the processor share this one parser object, so what is parsed ahead here is at
  // hand when the processor asks for it.
  consumer_options.parse_ahead =
      [ahead = app->ahead_parser.get()](std::string_view payload) {
        ahead->ParseAhead(payload);
      };

  if (app->cfg->App.Mode == config::kAppModePipelined) {
    // Many small writes a batch: gathered, they cost the server and this
    // process far less than one each, and the pull requests on the first
    // connection do not queue behind them.
    nats::JetStreamOptions batch_options;
    batch_options.send_at_once = false;
    batch_options.ensure_stream = false;
    auto batch_js =
        nats::ProvideJetStream(*app->cfg, *app->logger, batch_options);
    if (!batch_js) return std::move(batch_js).error();
    app->batch_js = std::move(*batch_js);
    auto batch_publisher =
        nats::BatchPublisher::Create(*app->batch_js, app->cfg->Publisher.Topic);
    if (!batch_publisher) return std::move(batch_publisher).error();
    app->batch_publisher = std::move(*batch_publisher);
    // One connection of the pool stays free for the single-telegram path.
    const int writers =
        std::clamp(app->cfg->Postgres.MaxConns - 1, 1, kBatchesInFlight);
    metrics::Counter& batches = app->ops->registry().AddCounter(
        "telegram_batches_total", "Batches fetched in the pipelined mode.");
    metrics::Gauge& batch_size = app->ops->registry().AddGauge(
        "telegram_batch_size", "Telegrams in the last fetched batch.");
    // The batch processor works on the batch store and batch publisher, not on the counted
    // repository and publisher, so these callbacks report its stores and publishes to the telegram
    // metrics.
    app::BatchCounters counters{
        .begun =
            [&batches, &batch_size](size_t size) {
              batches.Inc();
              batch_size.Set(static_cast<double>(size));
            },
        .store_took =
            [&counts](std::chrono::nanoseconds took) {
              counts.insert_seconds.Observe(took);
            },
        .stored =
            [&counts](uint64_t rows, uint64_t unparsed) {
              counts.stored.Inc(rows);
              counts.unparsed.Inc(unparsed);
            },
        .publish_took =
            [&counts](std::chrono::nanoseconds took) {
              counts.publish_seconds.Observe(took);
            },
        .published =
            [&counts](uint64_t records) { counts.published.Inc(records); }};
    // Parsed ahead, a batch waits for a writer's statement only. A parse
    // takes a fraction of a store (about 0.3-0.6 ms against 3 ms a batch
    // of 50), so half as many parser threads keep ahead through bursts.
    const int parsers = std::max(1, writers / 2);
    // With MaxConns 10 there are 8 writers and 4 parsers; with 4, 3 writers and 1 parser; with 1,
    // the clamp raises 0 to 1 writer and std::max raises 0 to 1 parser.
    app->batch_processor = std::make_unique<app::BatchProcessor>(
        *app->counted_parser, *app->batch_store, *app->batch_publisher,
        *app->logger, std::move(counters), writers, app->timed_linker.get(),
        app->flight_publisher.get(), parsers);
    // The consumer is the last member of App, so it is destroyed before the batch processor and
    // connection these raw pointers name.
    consumer_options.batch_handler = app->batch_processor.get();
    consumer_options.batch_acks_via = app->batch_js.get();
  }

  app->table_canary = postgres::ProvideTableCanary(*app->db);
  app->topic_canary = std::make_unique<nats::SubjectCanary>(
      *app->js, app->cfg->Publisher.Topic);
  consumer_options.canaries = {
      {std::string(postgres::kPostgresDependency), app->table_canary.get()},
      {"nats", app->topic_canary.get()}};

  auto consumer =
      nats::ProvideConsumer(*app->js, *app->processor, *app->cfg, *app->logger,
                            consumer_options, app->dead_letter.get());
  if (!consumer) return std::move(consumer).error();
  app->consumer = std::move(*consumer);

  // Comes after the consumer is built, so the endpoint does not open on a half-built App; a
  // failure here still fails the start.
  if (core::Status st = app->ops->Serve(*app->cfg, *app->db, *app->js); !st) {
    return std::move(st).error();
  }
  return app;
}

}  // namespace di
