#include "pkg/di/app.h"

#include <utility>

namespace di {

core::Result<std::unique_ptr<App>> InitializeApp() {
  auto app = std::make_unique<App>();

  auto cfg = config::ProvideConfig();
  if (!cfg) return std::move(cfg).error();
  app->cfg = std::make_unique<config::Config>(std::move(*cfg));

  auto logger = logging::ProvideLogger(*app->cfg);
  if (!logger) return std::move(logger).error();
  app->logger = std::move(*logger);

  auto db = postgres::ProvideDB(*app->cfg);
  if (!db) return std::move(db).error();
  app->db = std::move(*db);

  app->repository = postgres::ProvideRepository(*app->db, *app->logger);

  auto js = nats::ProvideJetStream(*app->cfg, *app->logger);
  if (!js) return std::move(js).error();
  app->js = std::move(*js);

  app->publisher = nats::ProvidePublisher(*app->js, *app->cfg, *app->logger);
  auto dead_letter = nats::ProvideDeadLetter(*app->js, *app->cfg);
  if (!dead_letter) return std::move(dead_letter).error();
  app->dead_letter = std::move(*dead_letter);
  app->parser = adapter::ProvideParser();
  app->processor = app::NewMessageProcessor(*app->parser, *app->repository,
                                            *app->publisher, *app->logger);

  auto consumer =
      nats::ProvideConsumer(*app->js, *app->processor, *app->cfg, *app->logger,
                            {}, app->dead_letter.get());
  if (!consumer) return std::move(consumer).error();
  app->consumer = std::move(*consumer);
  return app;
}

}  // namespace di
