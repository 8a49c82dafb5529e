#ifndef INTERNAL_APP_PROCESSOR_TEST_UTIL_H_
#define INTERNAL_APP_PROCESSOR_TEST_UTIL_H_

#include <gmock/gmock.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/processor.h"

// Mocks of the message processor's ports and the helpers its tests share:
// a sink for the logger's entries, a consumer's message identifier and a
// parser's record.
namespace app {

class MockParser : public adapter::Parser {
 public:
  MOCK_METHOD(std::unique_ptr<domain::ParsedMessage>, Parse,
              (std::string_view raw), (override));
};

class MockRepository : public adapter::Repository {
 public:
  MOCK_METHOD(core::Status, InsertOne,
              (std::stop_token stop, const domain::ParsedMessage& msg),
              (override));
  MOCK_METHOD(core::Status, InsertBatch,
              (std::stop_token stop,
               std::span<const domain::ParsedMessage> msgs),
              (override));
};

class MockPublisher : public adapter::Publisher {
 public:
  MOCK_METHOD(core::Status, Publish, (const domain::ParsedMessage& msg),
              (override));
};

// Collects the logger's JSON entries, without the members that vary from run
// to run, in the order they were written (member order kept).
class LogSink {
 public:
  logging::LoggerOptions Options() {
    logging::LoggerOptions o;
    o.level = logging::Level::kDebug;
    o.writer = [this](std::string_view entry) {
      std::lock_guard lock(mu_);
      auto j = nlohmann::ordered_json::parse(entry);
      j.erase("ts");
      j.erase("caller");
      j.erase("stacktrace");
      lines_.push_back(j.dump());
    };
    return o;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline constexpr char kMsgId[] = "6f1c1c9e-5d2b-4f7e-9a51-0c8d2f0e3b11";

inline domain::ParsedMessage Record(bool parsed) {
  domain::ParsedMessage m = domain::NewParsedMessage();
  m.Uuid = "00000000-0000-4000-8000-000000000000";  // the parser's own id
  m.Parsed = parsed;
  m.Content = parsed ? "ZCZC ... (DEP-ABC123-EGLL1200-LFPG) NNNN" : "hello";
  if (parsed) {
    m.MessageID = "ABC0042";
    m.Category = "DEP";
  }
  return m;
}

}  // namespace app

#endif  // INTERNAL_APP_PROCESSOR_TEST_UTIL_H_
