#ifndef TESTS_INTEGRATION_NATS_TEST_HELPERS_H_
#define TESTS_INTEGRATION_NATS_TEST_HELPERS_H_

// Fixtures shared by the messaging integration tests: a log sink, a
// configuration per test, a plain client for the test's own side of the
// wire, and stand-ins for the processor's ports.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/parser/parser.h"
#include "internal/adapter/publisher.h"
#include "internal/adapter/repository.h"
#include "internal/core/logger.h"
#include "internal/infra/config/config.h"
#include "internal/infra/nats/consumer/consumer.h"
#include "internal/infra/nats/handles.h"
#include "internal/infra/nats/jetstream.h"
#include "tests/support/servers.h"

namespace natstest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects the logger's JSON entries, decoded, in the order written.
class LogSink {
 public:
  logging::LoggerOptions Options() {
    logging::LoggerOptions o;
    o.level = logging::Level::kDebug;
    o.writer = [this](std::string_view entry) {
      std::lock_guard lock(mu_);
      raw_.emplace_back(entry);
      entries_.push_back(nlohmann::ordered_json::parse(entry));
      cv_.notify_all();
    };
    return o;
  }

  // The entries with message `msg`.
  std::vector<nlohmann::ordered_json> With(std::string_view msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : entries_) {
      if (e.value("msg", "") == msg) out.push_back(e);
    }
    return out;
  }

  // Waits up to `limit` for `n` entries with message `msg`.
  bool WaitFor(std::string_view msg, size_t n,
               std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      size_t k = 0;
      for (const auto& e : entries_) k += e.value("msg", "") == msg;
      return k >= n;
    });
  }

  std::vector<std::string> Raw() {
    std::lock_guard lock(mu_);
    return raw_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> raw_;
  std::vector<nlohmann::ordered_json> entries_;
};

// The keys and values of an entry without level, time, caller and stack.
inline nlohmann::ordered_json Fields(nlohmann::ordered_json e) {
  for (const char* k : {"level", "ts", "caller", "msg", "stacktrace"}) {
    e.erase(k);
  }
  return e;
}

// A configuration of its own for one test, on the shared server: stream
// NAME, consumer NAME_c, raw telegrams on NAME.raw.>, records on
// NAME.parsed.
inline config::Config TestConfig(const std::string& name,
                                 std::string url = "") {
  config::Config cfg;
  cfg.NATS.URL = url.empty() ? testsupport::SharedNatsUrl() : url;
  cfg.NATS.Stream = name;
  cfg.NATS.Consumer = name + "_c";
  cfg.Subscription.Topic = name + ".raw.>";
  cfg.Publisher.Topic = name + ".parsed";
  cfg.App.BatchSize = 50;
  cfg.App.BatchTimeout = 500ms;
  cfg.Timeouts.Server = 2s;
  cfg.Timeouts.ReconnectWait = 100ms;
  cfg.Timeouts.AckWait = 10s;
  return cfg;
}

// A plain client connection for what a test does on the wire itself.
class Client {
 public:
  explicit Client(const std::string& url = testsupport::SharedNatsUrl()) {
    natsConnection* nc = nullptr;
    natsStatus s = natsConnection_ConnectTo(&nc, url.c_str());
    conn_.reset(nc);
    EXPECT_EQ(s, NATS_OK) << nats_GetLastError(nullptr);
    jsCtx* js = nullptr;
    if (s == NATS_OK) {
      EXPECT_EQ(natsConnection_JetStream(&js, conn_.get(), nullptr), NATS_OK);
    }
    js_.reset(js);
  }

  natsConnection* conn() const { return conn_.get(); }
  jsCtx* js() const { return js_.get(); }

  // Creates a stream on one subject (memory storage).
  void AddStream(const std::string& name, const std::string& subject,
                 int64_t max_age_ns = 0) {
    const char* subjects[] = {subject.c_str()};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = name.c_str();
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.MaxAge = max_age_ns;
    sc.Storage = js_MemoryStorage;
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = jsErrCode(0);
    ASSERT_EQ(js_AddStream(&si, js(), &sc, nullptr, &jerr), NATS_OK)
        << nats_GetLastError(nullptr) << " " << jerr;
    jsStreamInfo_Destroy(si);
  }

  nats::StreamInfoPtr StreamInfo(const std::string& name) {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = jsErrCode(0);
    EXPECT_EQ(js_GetStreamInfo(&si, js(), name.c_str(), nullptr, &jerr),
              NATS_OK)
        << nats_GetLastError(nullptr);
    return nats::StreamInfoPtr(si);
  }

  // The consumer's info, or null when it does not exist.
  nats::ConsumerInfoPtr ConsumerInfo(const std::string& stream,
                                     const std::string& name) {
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr = jsErrCode(0);
    natsStatus s = js_GetConsumerInfo(&ci, js(), stream.c_str(), name.c_str(),
                                      nullptr, &jerr);
    if (s != NATS_OK) {
      EXPECT_EQ(s, NATS_NOT_FOUND);
    }
    return nats::ConsumerInfoPtr(ci);
  }

  // Publishes `data` on `subject` through JetStream, with the header
  // Nats-Msg-Id when `msg_id` is set.
  void Publish(const std::string& subject, const std::string& data,
               std::optional<std::string> msg_id = std::nullopt) {
    natsMsg* m = nullptr;
    ASSERT_EQ(natsMsg_Create(&m, subject.c_str(), nullptr, data.data(),
                             static_cast<int>(data.size())),
              NATS_OK);
    nats::MsgPtr msg(m);
    if (msg_id) {
      ASSERT_EQ(natsMsgHeader_Set(m, "Nats-Msg-Id", msg_id->c_str()), NATS_OK);
    }
    jsPubAck* pa = nullptr;
    jsErrCode jerr = jsErrCode(0);
    ASSERT_EQ(js_PublishMsg(&pa, js(), m, nullptr, &jerr), NATS_OK)
        << nats_GetLastError(nullptr);
    jsPubAck_Destroy(pa);
  }

 private:
  nats::ConnectionPtr conn_;
  nats::JsCtxPtr js_;
};

// A fixture with the service's own connection to the shared server (made
// by Connect from cfg_), its logger's entries, and a client of the test's
// own for what the service must not do itself.
class ServiceConnectionTest : public ::testing::Test {
 protected:
  void Connect(const nats::JetStreamOptions& options = {}) {
    auto js = nats::ProvideJetStream(cfg_, logger_, options);
    ASSERT_TRUE(js.has_value()) << js.error().Message();
    js_ = std::move(*js);
  }

  LogSink sink_;
  logging::Logger logger_{sink_.Options()};
  config::Config cfg_;
  std::unique_ptr<nats::JetStream> js_;
  Client client_;
};

// A parser that only keeps the raw text: every record is "not parsed".
class RawParser : public adapter::Parser {
 public:
  std::unique_ptr<domain::ParsedMessage> Parse(std::string_view raw) override {
    auto m =
        std::make_unique<domain::ParsedMessage>(domain::NewParsedMessage());
    m->Content.assign(raw);
    return m;
  }
};

// A store that records each call and fails while `fail` says so.
class FakeRepository : public adapter::Repository {
 public:
  struct Call {
    std::string uuid;
    Clock::time_point at;
  };
  std::function<bool()> fail = [] { return false; };

  core::Status InsertOne(std::stop_token,
                         const domain::ParsedMessage& msg) override {
    std::lock_guard lock(mu_);
    calls_.push_back({msg.Uuid, Clock::now()});
    cv_.notify_all();
    if (fail()) return core::Error(core::Code::kDatabase, "database is down");
    stored_.push_back(msg);
    return core::Ok();
  }
  core::Status InsertBatch(std::stop_token,
                           std::span<const domain::ParsedMessage>) override {
    return core::Error(core::Code::kUnimplemented, "not used");
  }

  bool WaitCalls(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<domain::ParsedMessage> Stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<domain::ParsedMessage> stored_;
};

// A publisher that accepts everything and publishes nothing.
class NullPublisher : public adapter::Publisher {
 public:
  core::Status Publish(const domain::ParsedMessage&) override {
    return core::Ok();
  }
};

// Runs a consumer's Start on its own thread; Stop() cancels and joins.
class Running {
 public:
  explicit Running(nats::Consumer& c)
      : thread_([this, &c](std::stop_token stop) {
          core::Status st = c.Start(stop);
          std::lock_guard lock(mu_);
          result_ = std::move(st);
        }) {}
  ~Running() { (void)Stop(); }

  core::Status Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    std::lock_guard lock(mu_);
    return result_.value_or(core::Ok());
  }

 private:
  std::mutex mu_;
  std::optional<core::Status> result_;
  std::jthread thread_;
};

}  // namespace natstest

#endif  // TESTS_INTEGRATION_NATS_TEST_HELPERS_H_
