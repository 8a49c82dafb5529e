#ifndef PKG_DI_APP_H_
#define PKG_DI_APP_H_

#include <chrono>
#include <memory>

#include "internal/adapter/parser/parse_ahead.h"
#include "internal/adapter/parser/parser.h"
#include "internal/app/batch_processor.h"
#include "internal/app/flight_republish.h"
#include "internal/app/processor.h"
#include "internal/core/error.h"
#include "internal/infra/config/config.h"
#include "internal/infra/http/operations.h"
#include "internal/infra/log/logger.h"
#include "internal/infra/nats/batch_publisher.h"
#include "internal/infra/nats/consumer/consumer.h"
#include "internal/infra/nats/dead_letter.h"
#include "internal/infra/nats/flight_publisher.h"
#include "internal/infra/nats/jetstream.h"
#include "internal/infra/nats/publisher.h"
#include "internal/infra/nats/status.h"
#include "internal/infra/nats/subject_canary.h"
#include "internal/infra/postgres/batch_store.h"
#include "internal/infra/postgres/canary.h"
#include "internal/infra/postgres/db.h"
#include "internal/infra/postgres/flight_store.h"
#include "internal/infra/postgres/linking_store.h"
#include "internal/infra/postgres/repository.h"
#include "internal/metrics/flight_metrics.h"
#include "internal/metrics/instrumented.h"

namespace di {

// Every component of the service, one instance each for the life of the
// process. Members are in construction order, so they are destroyed in
// reverse; the service itself never destroys them (the process simply
// ends), but tests may.
struct App {
  // The endpoint and its monitor stop before the components they watch.
  ~App() {
    if (ops) ops->StopServing();
  }

  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<logging::Logger> logger;
  // Metrics, heartbeat and health; the endpoint starts last.
  std::unique_ptr<httpd::Operations> ops;
  std::unique_ptr<postgres::DB> db;
  std::unique_ptr<postgres::Repository> repository;
  // The batch store of the pipelined mode; null in the sequential mode.
  std::unique_ptr<postgres::BatchStore> batch_store;
  std::unique_ptr<nats::JetStream> js;
  std::unique_ptr<nats::Publisher> publisher;
  // Null when publisher.dead_letter_topic is empty.
  std::unique_ptr<nats::DeadLetter> dead_letter;
  // The flight stage; all null unless flights.enabled. The flight publisher
  // is null too while publisher.flight_topic is empty.
  std::unique_ptr<metrics::FlightMetrics> flight_metrics;
  std::unique_ptr<postgres::FlightStore> flight_store;
  // The telegrams' rows and their flights written in one transaction.
  std::unique_ptr<postgres::LinkingStore> linking_store;
  std::unique_ptr<metrics::InstrumentedLinkingStore> timed_linker;
  std::unique_ptr<app::RepublishingLinker> single_linker;
  std::unique_ptr<nats::FlightPublisher> flight_publisher;
  std::unique_ptr<metrics::FlightStateRefresher> flight_states;
  std::unique_ptr<adapter::Parser> parser;  // as parser.profile chooses
  // The processor's ports as it sees them: counted and timed.
  std::unique_ptr<metrics::InstrumentedParser> counted_parser;
  std::unique_ptr<metrics::InstrumentedRepository> counted_repository;
  std::unique_ptr<metrics::InstrumentedPublisher> counted_publisher;
  // The processor's parser: the counted one, reading the next telegram of a
  // batch while the one before waits for the database.
  std::unique_ptr<adapter::ParseAheadParser> ahead_parser;
  std::unique_ptr<app::MessageProcessor> processor;
  // The batch path; null in the sequential mode. It publishes, and sends
  // the acknowledgements of the batches it settled whole, on a connection
  // of its own whose writes are gathered.
  std::unique_ptr<nats::JetStream> batch_js;
  std::unique_ptr<nats::BatchPublisher> batch_publisher;
  std::unique_ptr<app::BatchProcessor> batch_processor;
  // Asked whether the database and the output stream work for others when
  // a telegram fails with an error every telegram could get.
  std::unique_ptr<postgres::TableCanary> table_canary;
  std::unique_ptr<nats::SubjectCanary> topic_canary;
  std::unique_ptr<nats::Consumer> consumer;
};

// The most batches the pipelined mode keeps in flight, each stored on a
// pool connection of its own (fewer when postgres.max_conns is smaller).
inline constexpr int kBatchesInFlight = 8;

// How often the flights by state are counted in the database for the
// telegram_flights gauge.
inline constexpr std::chrono::seconds kFlightStatesEvery{10};

// Builds the nine components strictly in order: configuration, service
// logger, database pool (pinged), telegram store, JetStream context (stream
// ensured; a stream must store publisher.topic and, when set,
// publisher.dead_letter_topic, or the start fails with "config validation
// failed: no stream stores publisher.topic \"X\""), publisher (with the
// dead letter), parser, processor, consumer (durable consumer ensured), and,
// when http.listen is set, the health and metrics endpoint. The processor
// reaches its ports through counting decorators, and the consumer reports to
// the operations' observer. In the pipelined mode (app.mode) the consumer hands
// each fetched batch to the batch processor first. With flights.enabled, the
// flight store links every stored telegram before its record is published
// (both paths), the flight publisher publishes the changes when
// publisher.flight_topic is set (a stream must store it too), and /flights
// is served; "Flight state" is logged at info. The database is reached
// before any NATS connection is made. Returns the first failure unchanged; what
// was built before it is left to the process's end.
core::Result<std::unique_ptr<App>> InitializeApp();

}  // namespace di

#endif  // PKG_DI_APP_H_
