// The settler's hand-back at a stop: what goes back to the server, and
// what cannot because the server gave it up.

#include "internal/infra/nats/consumer/settler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/logger.h"

namespace nats::consumer {
namespace {

using namespace std::chrono_literals;

// The answers sent, by message identifier.
class RecordingAcks final : public Acks {
 public:
  bool Ack(const Delivery& d) override { return Sent("ack", d); }
  bool Nak(const Delivery& d, std::chrono::milliseconds) override {
    return Sent("nak", d);
  }
  bool Term(const Delivery& d) override { return Sent("term", d); }
  void InProgress(const Delivery& d) override { (void)Sent("wpi", d); }
  void Flush() override {}
  std::vector<std::string> sent;

 private:
  bool Sent(const char* what, const Delivery& d) {
    sent.push_back(std::string(what) + " " + d.msg_id);
    return true;
  }
};

class RecordingDeadLetters final : public DeadLetters {
 public:
  core::Status Publish(const Delivery& d, const core::Error&) const override {
    if (refuse) return core::Error(core::Code::kMessaging, "refused");
    published.push_back(d.msg_id);
    return core::Ok();
  }
  const std::string& topic() const override { return topic_; }
  bool refuse = false;
  mutable std::vector<std::string> published;

 private:
  std::string topic_ = "dead";
};

Delivery Of(const std::string& id, bool given_up) {
  Delivery d;
  d.msg_id = id;
  d.stream_seq = 1;
  d.delivered = 5;
  d.given_up = given_up;
  return d;
}

// A delivery in hand goes back for an immediate redelivery; a message the
// server gave up on would be gone for good that way, so it meets the fate
// of a last delivery instead: dead-lettered, else dropped with its line.
TEST(SettlerTest, StopHandsBackDeliveriesAndGivesUpWhatTheServerGaveUp) {
  struct Case {
    std::string name;
    bool dead_letters;
    bool refuse;
    std::vector<std::string> want_sent;
    std::vector<std::string> want_dead;
    int want_dropped_lines;
  };
  const std::vector<Case> cases = {
      {"dead-lettered", true, false, {"nak a", "term b"}, {"b"}, 0},
      {"dead letter refused: dropped", true, true, {"nak a", "term b"}, {}, 1},
      {"no dead letters: dropped", false, false, {"nak a", "term b"}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    logging::Logger logger(logging::LoggerOptions{
        false, logging::Level::kInfo,
        [&](std::string_view e) { lines.emplace_back(e); }});
    RecordingAcks acks;
    RecordingDeadLetters dead;
    dead.refuse = c.refuse;
    Settler settler(acks, c.dead_letters ? &dead : nullptr, logger, nullptr,
                    1s);
    const Delivery a = Of("a", false);
    const Delivery b = Of("b", true);
    const std::vector<const Delivery*> in_hand = {&a, &b};
    settler.HandBack(in_hand);
    EXPECT_EQ(acks.sent, c.want_sent);
    EXPECT_EQ(dead.published, c.want_dead);
    int dropped = 0;
    for (const auto& l : lines) {
      if (l.find("Message dropped after max deliveries") != std::string::npos &&
          l.find("gave up on") != std::string::npos) {
        ++dropped;
      }
    }
    EXPECT_EQ(dropped, c.want_dropped_lines);
  }
}

}  // namespace
}  // namespace nats::consumer
