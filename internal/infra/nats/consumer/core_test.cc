// The consumer's core (both fetch loops, the single path, the settler and
// the hold) against a simulated server: a fake source that redelivers what
// is negatively acknowledged and gives a message up after its last
// delivery, as JetStream does, and a clock that jumps to the end of every
// wait. Each telegram must reach exactly one fate.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/core/logger.h"
#include "internal/infra/nats/consumer/hold.h"
#include "internal/infra/nats/consumer/ports.h"
#include "internal/infra/nats/consumer/sequential.h"
#include "internal/infra/nats/consumer/settler.h"
#include "internal/infra/nats/consumer/single.h"
#include "internal/infra/nats/consumer/window.h"

namespace nats::consumer {
namespace {

using namespace std::chrono_literals;

class FakeClock final : public Clock {
 public:
  time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(std::stop_token stop, time_point until) override {
    std::lock_guard lock(mu_);
    now_ = std::max(now_, until);
    return !stop.stop_requested();
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  time_point now_{std::chrono::hours(1)};
};

// One stream message on the simulated server.
struct Message {
  uint64_t seq = 0;
  std::string payload;
  uint64_t delivered = 0;
  Clock::time_point ready_at;
  bool in_flight = false;
  enum class State {
    kPending,
    kAcked,
    kTerminated,
    kAbandoned
  } state = State::kPending;
};

// The server: pending messages, deliveries counted per message, a limit of
// deliveries after which a message is abandoned (the loss to avoid).
class FakeServer final : public Source, public Acks {
 public:
  FakeServer(FakeClock& clock, int count, int64_t max_deliver)
      : clock_(clock), max_deliver_(max_deliver) {
    for (int i = 1; i <= count; ++i) {
      Message m;
      m.seq = static_cast<uint64_t>(i);
      m.payload = "telegram " + std::to_string(i);
      m.ready_at = clock.Now();
      messages_.push_back(m);
    }
  }

  FetchEnd Fetch(int batch, std::chrono::milliseconds wait, Batch& out,
                 core::Error&) override {
    std::lock_guard lock(mu_);
    ++fetches_;
    out.deliveries.clear();
    for (Message& m : messages_) {
      if (static_cast<int>(out.deliveries.size()) == batch) break;
      if (m.state != Message::State::kPending || m.in_flight ||
          m.ready_at > clock_.Now()) {
        continue;
      }
      if (max_deliver_ > 0 &&
          m.delivered >= static_cast<uint64_t>(max_deliver_)) {
        // The server's last delivery was used up without an answer that
        // ends the message: it is never delivered again.
        m.state = Message::State::kAbandoned;
        continue;
      }
      ++m.delivered;
      m.in_flight = true;
      Delivery d;
      d.ref = &m;
      d.payload = m.payload;
      d.msg_id = "id-" + std::to_string(m.seq);
      d.subject = "telegram.x";
      d.stream_seq = m.seq;
      d.delivered = m.delivered;
      out.deliveries.push_back(std::move(d));
    }
    if (!out.deliveries.empty()) return FetchEnd::kMessages;
    clock_.Advance(wait);
    return FetchEnd::kTimedOut;
  }
  bool Closed() const override { return false; }
  bool Revive() override { return true; }
  int64_t MaxDeliver() const override { return max_deliver_; }
  std::chrono::nanoseconds AckWait() const override { return 30s; }

  bool Ack(const Delivery& d) override {
    return Answer(d, Message::State::kAcked, 0ms);
  }
  bool Nak(const Delivery& d, std::chrono::milliseconds delay) override {
    return Answer(d, Message::State::kPending, delay);
  }
  bool Term(const Delivery& d) override {
    return Answer(d, Message::State::kTerminated, 0ms);
  }
  void InProgress(const Delivery&) override {}
  void Flush() override {}

  // True once no message is pending any more.
  bool Settled() const {
    std::lock_guard lock(mu_);
    return std::none_of(messages_.begin(), messages_.end(), [](auto& m) {
      return m.state == Message::State::kPending;
    });
  }
  int Count(Message::State s) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(messages_.begin(), messages_.end(),
                      [&](const Message& m) { return m.state == s; }));
  }
  int answers_twice() const { return answers_twice_; }
  int fetches() const { return fetches_; }

 private:
  bool Answer(const Delivery& d, Message::State s,
              std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    auto* m = static_cast<Message*>(d.ref);
    if (!m->in_flight) {
      ++answers_twice_;
      return true;
    }
    m->in_flight = false;
    m->state = s;
    m->ready_at = clock_.Now() + delay;
    return true;
  }

  FakeClock& clock_;
  const int64_t max_deliver_;
  mutable std::mutex mu_;
  std::deque<Message> messages_;  // stable addresses
  int answers_twice_ = 0;
  int fetches_ = 0;
};

class FakeDeadLetters final : public DeadLetters {
 public:
  core::Status Publish(const Delivery& d, const core::Error&) const override {
    if (failures_left > 0) {
      --failures_left;
      return core::Error(core::Code::kUnavailable, "no stream stores subject")
          .Mark(core::Failure::kTransient, "nats");
    }
    if (refuse) return core::Error(core::Code::kMessaging, "refused");
    published.insert(d.msg_id);
    return core::Ok();
  }
  const std::string& topic() const override { return topic_; }

  mutable int failures_left = 0;
  bool refuse = false;
  mutable std::set<std::string> published;

 private:
  std::string topic_ = "dead";
};

class FakeCanary final : public adapter::Canary {
 public:
  core::Status Probe(std::stop_token) override {
    ++probes;
    if (healthy()) return core::Ok();
    return core::Error(core::Code::kUnavailable, "down")
        .Mark(core::Failure::kTransient, "postgres");
  }
  std::function<bool()> healthy = [] { return true; };
  int probes = 0;
};

// The handler's answer for one call: a function of the telegram and of the
// call's number.
class ScriptedHandler final : public adapter::MessageHandler {
 public:
  using Script = std::function<core::Status(std::string_view msg_id, int call)>;
  explicit ScriptedHandler(Script s) : script_(std::move(s)) {}
  core::Status Handle(std::stop_token, std::string_view,
                      std::string_view msg_id) override {
    ++firsts_;
    return script_(msg_id, ++calls_[std::string(msg_id)]);
  }
  core::Status Retry(std::stop_token, std::string_view,
                     std::string_view msg_id) override {
    return script_(msg_id, ++calls_[std::string(msg_id)]);
  }
  int calls(const std::string& id) { return calls_[id]; }
  // Calls that told of the telegram (not retries of the same delivery).
  int firsts() const { return firsts_; }

 private:
  Script script_;
  std::map<std::string, int> calls_;
  int firsts_ = 0;
};

core::Error Refused() {
  return core::Error(core::Code::kDatabase, "row refused (SQLSTATE P0001)")
      .Mark(core::Failure::kTelegram);
}
core::Error Timeout() {
  return core::Error(core::Code::kDatabase,
                     "canceling statement (SQLSTATE 57014)")
      .Mark(core::Failure::kTransient, "postgres");
}

struct Lines {
  std::vector<std::string> all;
  int Count(std::string_view text) const {
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }
};

// Everything a core run needs, with the service's decisions and fakes.
struct Rig {
  explicit Rig(int count, ScriptedHandler::Script script, int64_t max = 5)
      : server(clock, count, max),
        handler(std::move(script)),
        logger(logging::LoggerOptions{false, logging::Level::kInfo,
                                      [this](std::string_view e) {
                                        lines.all.emplace_back(e);
                                      }},
               [] {
                 logging::LoggerHooks h;
                 h.sampling = true;
                 return h;
               }()) {
    options.canaries = {{"postgres", &canary}};
  }

  // Runs `loop` until every message is settled or a bound of fetches.
  void Run(const std::function<End(std::stop_token, Parts&)>& loop) {
    Settler settler(server, dead_letters_on ? &dead_letters : nullptr, logger,
                    nullptr, 1s);
    Hold hold(clock, server, logger, nullptr);
    std::stop_source stop;
    // The loop stops itself once the server has nothing left: a stop
    // requested from inside the handler or the source would race, so the
    // source's fetch count bounds the run instead.
    struct Stopper : Source {
      Stopper(FakeServer& s, std::stop_source& st) : s_(s), st_(st) {}
      FetchEnd Fetch(int b, std::chrono::milliseconds w, Batch& out,
                     core::Error& e) override {
        if (s_.Settled() || s_.fetches() > 10000) st_.request_stop();
        return s_.Fetch(b, w, out, e);
      }
      bool Closed() const override { return false; }
      bool Revive() override { return s_.Revive(); }
      int64_t MaxDeliver() const override { return s_.MaxDeliver(); }
      std::chrono::nanoseconds AckWait() const override { return 30s; }
      FakeServer& s_;
      std::stop_source& st_;
    } stopper(server, stop);
    Parts stopping{stopper, server,  clock,   logger,
                   handler, options, settler, hold};
    loop(stop.get_token(), stopping);
  }

  FakeClock clock;
  FakeServer server;
  ScriptedHandler handler;
  Lines lines;
  logging::Logger logger;
  FakeCanary canary;
  FakeDeadLetters dead_letters;
  bool dead_letters_on = true;
  ConsumerOptions options;
};

End Sequential(std::stop_token stop, Parts& p) {
  return RunSequential(stop, p, 50, 2s);
}

TEST(ConsumerCoreTest, EveryTelegramReachesOneFateInASeededLoop) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const int n = 300;
    // Per telegram: 0 fine, 1 always refused, 2 refused on some calls,
    // 3 a statement time-out of its own (the database works for others).
    std::vector<int> kind(n + 1);
    for (int i = 1; i <= n; ++i) {
      const int r = static_cast<int>(rng() % 20);
      kind[i] = r < 14 ? 0 : r < 16 ? 1 : r < 19 ? 2 : 3;
    }
    const bool dead_letter = seed % 2 == 0;
    Rig rig(n, [&](std::string_view id, int call) -> core::Status {
      const int i = std::stoi(std::string(id.substr(3)));
      switch (kind[i]) {
        case 1:
          return Refused();
        case 2:
          if ((call + i) % 3 != 0) return Refused();
          return core::Ok();
        case 3:
          return Timeout();
        default:
          return core::Ok();
      }
    });
    rig.dead_letters_on = dead_letter;
    rig.Run(Sequential);

    const int acked = rig.server.Count(Message::State::kAcked);
    const int dead = static_cast<int>(rig.dead_letters.published.size());
    const int dropped = rig.lines.Count("Message dropped after max deliveries");
    std::cout << "sequential seed " << seed << ": " << n << " sent, " << acked
              << " acked, " << dead << " dead-lettered, " << dropped
              << " dropped\n";
    EXPECT_EQ(rig.server.Count(Message::State::kAbandoned), 0);
    EXPECT_EQ(rig.server.Count(Message::State::kPending), 0);
    EXPECT_EQ(acked + dead + dropped, n);
    EXPECT_EQ(rig.server.Count(Message::State::kTerminated), dead + dropped);
    EXPECT_EQ(rig.server.answers_twice(), 0);
    if (!dead_letter) {
      EXPECT_EQ(dead, 0);
    } else {
      EXPECT_EQ(dropped, 0);
      EXPECT_EQ(rig.lines.Count("Message dead-lettered"), dead);
    }
  }
}

TEST(ConsumerCoreTest, OutageHoldsWithoutUsingDeliveriesThenResumes) {
  int calls = 0;
  Rig rig(3, [&](std::string_view, int) -> core::Status {
    // The database is down for the first 40 calls.
    return ++calls <= 40 ? Timeout() : core::Ok();
  });
  rig.canary.healthy = [&] { return calls > 40; };
  rig.Run(Sequential);
  EXPECT_EQ(rig.server.Count(Message::State::kAcked), 3);
  EXPECT_EQ(rig.lines.Count("Dependency unavailable, holding message"), 1);
  EXPECT_EQ(rig.lines.Count("Dependency available again"), 1);
  EXPECT_EQ(rig.lines.Count("Failed to process message"), 0);
  // Told of once per delivery, however often the first one was retried.
  EXPECT_EQ(rig.handler.firsts(), 3);
}

TEST(ConsumerCoreTest, TelegramWithATransientErrorOfItsOwnIsNotHeldForEver) {
  Rig rig(20, [&](std::string_view id, int) -> core::Status {
    return id == "id-3" ? Timeout() : core::Ok();
  });
  rig.Run(Sequential);
  EXPECT_EQ(rig.server.Count(Message::State::kAcked), 19);
  EXPECT_EQ(rig.dead_letters.published, std::set<std::string>{"id-3"});
  // Three tries on each of its five deliveries, none taken for an outage.
  EXPECT_EQ(rig.handler.calls("id-3"), 15);
  EXPECT_EQ(rig.handler.firsts(), 20 + 4);
  EXPECT_EQ(rig.lines.Count("Dependency unavailable"), 0);
}

TEST(ConsumerCoreTest, DeadLetterThatCannotBePublishedIsHeldNotLost) {
  struct Case {
    std::string name;
    int failures;  // transient failures of the dead letter's publish
    bool refuse;   // then a failure nothing mends
    int want_dead, want_dropped;
  };
  const std::vector<Case> cases = {
      {"stream missing for a while", 25, false, 1, 0},
      {"refused for good", 0, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(4, [&](std::string_view id, int) -> core::Status {
      return id == "id-2" ? Refused() : core::Ok();
    });
    rig.dead_letters.failures_left = c.failures;
    rig.dead_letters.refuse = c.refuse;
    rig.Run(Sequential);
    EXPECT_EQ(rig.server.Count(Message::State::kAcked), 3);
    EXPECT_EQ(static_cast<int>(rig.dead_letters.published.size()), c.want_dead);
    EXPECT_EQ(rig.lines.Count("Message dropped after max deliveries"),
              c.want_dropped);
    EXPECT_EQ(rig.server.Count(Message::State::kAbandoned), 0);
    EXPECT_LE(rig.lines.Count("Dependency unavailable"), 1);
  }
}

// A batch handler that settles the telegrams the script lets through at
// once and leaves the rest to the single path, as the pipelined store does
// when a batch statement fails.
class FakeBatches final : public adapter::BatchHandler {
 public:
  explicit FakeBatches(std::function<bool(std::string_view)> whole_ok)
      : ok_(std::move(whole_ok)) {}
  int MaxInFlight() const override { return 3; }
  std::unique_ptr<adapter::BatchTicket> Begin(
      std::stop_token, std::span<const adapter::BatchItem> items) override {
    struct Ticket : adapter::BatchTicket {
      bool WaitStored(std::stop_token, Clock::time_point) override {
        return true;
      }
      bool WaitDone(std::stop_token, Clock::time_point) override {
        return true;
      }
      std::vector<adapter::BatchOutcome> Outcomes() override { return out; }
      std::vector<adapter::BatchOutcome> out;
    };
    auto t = std::make_unique<Ticket>();
    bool all = true;
    for (const auto& item : items) all = all && ok_(item.msg_id);
    // One refused row fails the whole batch statement.
    t->out.assign(items.size(), all ? adapter::BatchOutcome::kDone
                                    : adapter::BatchOutcome::kSingle);
    return t;
  }

 private:
  std::function<bool(std::string_view)> ok_;
};

TEST(ConsumerCoreTest, PipelinedLoopGivesEveryTelegramOneFate) {
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const int n = 500;
    std::mt19937 rng(seed);
    std::vector<bool> refused(n + 1);
    for (int i = 1; i <= n; ++i) refused[i] = rng() % 10 == 0;
    auto index = [](std::string_view id) {
      return std::stoi(std::string(id.substr(3)));
    };
    Rig rig(n, [&](std::string_view id, int) -> core::Status {
      return refused[index(id)] ? Refused() : core::Ok();
    });
    rig.dead_letters_on = seed % 2 == 1;
    FakeBatches batches(
        [&](std::string_view id) { return !refused[index(id)]; });
    FakeServer& acks = rig.server;
    rig.Run([&](std::stop_token stop, Parts& p) {
      return RunWindow(stop, p, batches, acks, 50, 2s);
    });
    const int acked = rig.server.Count(Message::State::kAcked);
    const int dead = static_cast<int>(rig.dead_letters.published.size());
    const int dropped = rig.lines.Count("Message dropped after max deliveries");
    std::cout << "pipelined seed " << seed << ": " << n << " sent, " << acked
              << " acked, " << dead << " dead-lettered, " << dropped
              << " dropped\n";
    EXPECT_EQ(rig.server.Count(Message::State::kAbandoned), 0);
    EXPECT_EQ(acked + dead + dropped, n);
    EXPECT_EQ(acked, static_cast<int>(std::count(refused.begin() + 1,
                                                 refused.end(), false)));
    EXPECT_EQ(rig.server.answers_twice(), 0);
  }
}

}  // namespace
}  // namespace nats::consumer
