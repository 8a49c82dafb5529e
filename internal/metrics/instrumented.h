#ifndef INTERNAL_METRICS_INSTRUMENTED_H_
#define INTERNAL_METRICS_INSTRUMENTED_H_

#include <memory>
#include <span>
#include <stop_token>
#include <string_view>

#include "internal/adapter/parser/parser.h"
#include "internal/adapter/publisher.h"
#include "internal/adapter/repository.h"
#include "internal/metrics/telegram_metrics.h"

// Decorators of the processor's ports that count and time each call and
// pass it on unchanged. They borrow the port they wrap and the metrics.

namespace metrics {

// Times the parse stage; counts a record that came out parsed by category.
class InstrumentedParser : public adapter::Parser {
 public:
  InstrumentedParser(adapter::Parser& inner, TelegramMetrics& m)
      : inner_(inner), m_(m) {}
  std::unique_ptr<domain::ParsedMessage> Parse(std::string_view raw) override;

 private:
  adapter::Parser& inner_;
  TelegramMetrics& m_;
};

// Times the insert stage; counts stored rows, and of these the ones not
// parsed.
class InstrumentedRepository : public adapter::Repository {
 public:
  InstrumentedRepository(adapter::Repository& inner, TelegramMetrics& m)
      : inner_(inner), m_(m) {}
  core::Status InsertOne(std::stop_token stop,
                         const domain::ParsedMessage& msg) override;
  core::Status InsertBatch(
      std::stop_token stop,
      std::span<const domain::ParsedMessage> msgs) override;

 private:
  adapter::Repository& inner_;
  TelegramMetrics& m_;
};

// Times the publish stage; counts records the stream acknowledged.
class InstrumentedPublisher : public adapter::Publisher {
 public:
  InstrumentedPublisher(adapter::Publisher& inner, TelegramMetrics& m)
      : inner_(inner), m_(m) {}
  core::Status Publish(const domain::ParsedMessage& msg) override;

 private:
  adapter::Publisher& inner_;
  TelegramMetrics& m_;
};

}  // namespace metrics

#endif  // INTERNAL_METRICS_INSTRUMENTED_H_
