#ifndef PKG_DI_APP_H_
#define PKG_DI_APP_H_

#include <memory>

#include "internal/adapter/parser/aviation_parser.h"
#include "internal/app/processor.h"
#include "internal/core/error.h"
#include "internal/infra/config/config.h"
#include "internal/infra/log/logger.h"
#include "internal/infra/nats/consumer.h"
#include "internal/infra/nats/dead_letter.h"
#include "internal/infra/nats/jetstream.h"
#include "internal/infra/nats/publisher.h"
#include "internal/infra/postgres/db.h"
#include "internal/infra/postgres/repository.h"

namespace di {

// Every component of the service, one instance each for the life of the
// process. Members are in construction order, so they are destroyed in
// reverse; the service itself never destroys them (the process simply
// ends), but tests may.
struct App {
  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<logging::Logger> logger;
  std::unique_ptr<postgres::DB> db;
  std::unique_ptr<postgres::Repository> repository;
  std::unique_ptr<nats::JetStream> js;
  std::unique_ptr<nats::Publisher> publisher;
  // Null when publisher.dead_letter_topic is empty.
  std::unique_ptr<nats::DeadLetter> dead_letter;
  std::unique_ptr<adapter::AviationParser> parser;
  std::unique_ptr<app::MessageProcessor> processor;
  std::unique_ptr<nats::Consumer> consumer;
};

// Builds the nine components strictly in order: configuration, service
// logger, database pool (pinged), telegram store, JetStream context (stream
// ensured), publisher (with the dead letter, whose subject a stream must
// store), parser, processor, consumer (durable consumer ensured). The database
// is reached before any NATS connection is made. Returns the first failure
// unchanged; what was built before it is left to the process's end.
core::Result<std::unique_ptr<App>> InitializeApp();

}  // namespace di

#endif  // PKG_DI_APP_H_
