/*
 * Prepares the durable consumer and runs one consuming session on it, from binding to the last
 * settlement. ProvideConsumer stores the durable's settings, and Start binds a source with them,
 * builds the acknowledging, settling and holding parts around it, and passes these to one of two
 * loops, chosen by whether the options name a batch handler. The loop's End value then picks the
 * error to return; Start has no successful result, since even a requested stop ends in kCancelled.
 */
#include "internal/infra/nats/consumer/consumer.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/consumer/hold.h"
#include "internal/infra/nats/consumer/nats_source.h"
#include "internal/infra/nats/consumer/sequential.h"
#include "internal/infra/nats/consumer/settler.h"
#include "internal/infra/nats/consumer/single.h"
#include "internal/infra/nats/handles.h"

namespace nats {

using logging::Field;

Consumer::Consumer(JetStream& js, adapter::MessageHandler& handler,
                   const config::Config& cfg, logging::Logger& logger,
                   ConsumerOptions options, const DeadLetter* dead_letter)
    : js_(js),
      handler_(handler),
      cfg_(cfg),
      logger_(logger),
      subject_(TelegramSubject(cfg)),
      consumerName_(cfg.NATS.Consumer),
      options_(std::move(options)),
      dead_letter_(dead_letter) {}

core::Result<std::unique_ptr<Consumer>> ProvideConsumer(
    JetStream& js, adapter::MessageHandler& handler, const config::Config& cfg,
    logging::Logger& logger, ConsumerOptions options,
    const DeadLetter* dead_letter) {
  std::unique_ptr<Consumer> c(
      new Consumer(js, handler, cfg, logger, std::move(options), dead_letter));
  // The consumer is built first because its subject_ is needed here; on an error it is destroyed
  // and the caller gets only the wrapped error.
  core::Result<consumer::DurableSettings> settings =
      consumer::EnsureDurable(js, cfg, c->subject_, logger);
  if (!settings) {
    return std::move(settings.error()).Wrap("failed to ensure consumer");
  }
  // Must be filled before Start, which passes settings_ to the source it binds.
  c->settings_ = *settings;
  return c;
}

core::Status Consumer::Start(std::stop_token stop) {
  const std::string& stream = cfg_.NATS.Stream;
  consumer::NatsSource source(js_, cfg_, subject_, logger_, options_,
                              settings_);
  if (core::Status st = source.Bind(); !st) {
    return std::move(st).error().Wrap("failed to create pull subscription");
  }
  logger_.Info("Started consuming messages",
               {Field::String("subject", subject_),
                Field::String("consumer", consumerName_),
                Field::String("stream", stream)});
  if (options_.observer) options_.observer->Bound();

  // Clamped as 64 bits before narrowing: 0 or -5 becomes 1, and with a 32-bit int 3000000000
  // becomes 2147483647 instead of wrapping.
  const int batch = static_cast<int>(std::clamp<int64_t>(
      cfg_.App.BatchSize, 1, std::numeric_limits<int>::max()));
  // The cast truncates, so 500 microseconds would become 0 ms; the floor makes it 1 ms.
  const auto wait =
      std::max(std::chrono::milliseconds(1),
               std::chrono::duration_cast<std::chrono::milliseconds>(
                   cfg_.App.BatchTimeout));

  consumer::End end;
  {
    consumer::NatsAcks acks(js_, logger_);
    // Lives on the stack beside the settler, which keeps a pointer to it, or null when no dead
    // letter was given.
    std::optional<consumer::NatsDeadLetters> dead_letters;
    if (dead_letter_ != nullptr) dead_letters.emplace(*dead_letter_);
    // Declared after everything it borrows, and gone before the
    // subscription: its kept acknowledgements leave first.
    consumer::Settler settler(acks, dead_letters ? &*dead_letters : nullptr,
                              logger_, options_.observer,
                              options_.ack_hold_limit);
    consumer::Hold hold(consumer::SteadyClock(), acks, logger_,
                        options_.observer, &source);
    consumer::Parts parts{source,  acks,     consumer::SteadyClock(),
                          logger_, handler_, options_,
                          settler, hold};
    if (options_.batch_handler != nullptr) {
      // Exists only in this branch, so RunWindow must have finished with it on every thread before
      // it returns.
      consumer::NatsAcks batch_acks(js_, logger_, options_.batch_acks_via);
      end = consumer::RunWindow(stop, parts, *options_.batch_handler,
                                batch_acks, batch, wait);
    } else {
      end = consumer::RunSequential(stop, parts, batch, wait);
    }
    // Messages the server gave up on cannot go back to it: at a stop
    // they meet the fate of a last delivery.
    if (consumer::Batch given_up; source.GivenUpAtStop(given_up)) {
      // Points into given_up, whose deliveries must stay unchanged until HandBack returns.
      std::vector<const consumer::Delivery*> in_hand;
      for (const consumer::Delivery& d : given_up.deliveries) {
        in_hand.push_back(&d);
      }
      settler.HandBack(in_hand);
    }
  }
  if (end == consumer::End::kClosed) {
    core::Error closed = js_.errors().FromStatus(NATS_CONNECTION_CLOSED);
    // A refusal reason is appended to the message while the code stays that of the closed
    // connection.
    if (std::string why = js_.Refusal(); !why.empty()) {
      return core::Error(closed.code(),
                         fmt::format("{}: {}", closed.Message(), why));
    }
    return closed;
  }
  const core::Error cancelled(core::Code::kCancelled, "context canceled");
  logger_.Info("Stopping consumer", {Field::Err("error", cancelled)});
  source.Unsubscribe();
  return cancelled;
}

}  // namespace nats
