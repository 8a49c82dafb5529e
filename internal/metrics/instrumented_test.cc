/*
 * Drives the instrumented wrappers with gmock ports that return scripted results, then compares
 * counters and histogram counts with the calls made. A second test reports events to a
 * LoopObserver by hand and checks the counters, callbacks and heartbeat they lead to.
 */
#include "internal/metrics/instrumented.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/metrics/loop_observer.h"

namespace metrics {
namespace {

using ::testing::_;
using ::testing::ByMove;
using ::testing::Return;

class MockParser : public adapter::Parser {
 public:
  MOCK_METHOD(std::unique_ptr<domain::ParsedMessage>, Parse, (std::string_view),
              (override));
};
class MockRepository : public adapter::Repository {
 public:
  MOCK_METHOD(core::Status, InsertOne,
              (std::stop_token, const domain::ParsedMessage&), (override));
  MOCK_METHOD(core::Status, InsertBatch,
              (std::stop_token, std::span<const domain::ParsedMessage>),
              (override));
};
class MockPublisher : public adapter::Publisher {
 public:
  MOCK_METHOD(core::Status, Publish, (const domain::ParsedMessage&),
              (override));
};

// Sets just the two fields that the wrappers read.
std::unique_ptr<domain::ParsedMessage> Record(bool parsed, const char* cat) {
  auto m = std::make_unique<domain::ParsedMessage>();
  m->Parsed = parsed;
  m->Category = cat;
  return m;
}

core::Error Failure() { return core::Error(core::Code::kUnknown, "down"); }

TEST(InstrumentedTest, CountsOnlyWhatSucceededAndTimesEveryCall) {
  Registry r;
  TelegramMetrics m(r);
  MockParser parser;
  MockRepository repo;
  MockPublisher pub;
  InstrumentedParser ip(parser, m);
  InstrumentedRepository ir(repo, m);
  InstrumentedPublisher iq(pub, m);

  // Covers each outcome of a parse: two parsed categories, an unparsed record and null. ByMove is
  // needed because a unique_ptr cannot be copied into the action.
  EXPECT_CALL(parser, Parse(_))
      .WillOnce(Return(ByMove(Record(true, "FPL"))))
      .WillOnce(Return(ByMove(Record(true, "ZZZ"))))
      .WillOnce(Return(ByMove(Record(false, ""))))
      .WillOnce(Return(ByMove(nullptr)));
  for (int i = 0; i < 4; ++i) (void)ip.Parse("x");
  EXPECT_EQ(m.Parsed("FPL").Value(), 1u);
  EXPECT_EQ(m.Parsed("ZZZ").Value(), 1u);
  // All four calls are timed, though only two were counted as parsed.
  EXPECT_EQ(m.parse_seconds.Read().count, 4u);
  EXPECT_NE(r.Text().find("telegram_parsed_total{category=\"ZZZ\"} 1\n"),
            std::string::npos);

  // Two successes and then a failure, matched in order by the three calls below.
  EXPECT_CALL(repo, InsertOne(_, _))
      .WillOnce(Return(core::Ok()))
      .WillOnce(Return(core::Ok()))
      .WillOnce(Return(Failure()));
  EXPECT_TRUE(ir.InsertOne({}, *Record(true, "DEP")));
  EXPECT_TRUE(ir.InsertOne({}, *Record(false, "")));
  EXPECT_FALSE(ir.InsertOne({}, *Record(false, "")));
  EXPECT_EQ(m.stored.Value(), 2u);
  // Two unparsed records were offered, but the second insert failed, so just one counts.
  EXPECT_EQ(m.unparsed.Value(), 1u);
  EXPECT_EQ(m.insert_seconds.Read().count, 3u);

  EXPECT_CALL(pub, Publish(_))
      .WillOnce(Return(Failure()))
      .WillOnce(Return(core::Ok()));
  EXPECT_FALSE(iq.Publish(*Record(true, "DEP")));
  EXPECT_TRUE(iq.Publish(*Record(true, "DEP")));
  // The refused publish is missing here but is included in the two timings below.
  EXPECT_EQ(m.published.Value(), 1u);
  EXPECT_EQ(m.publish_seconds.Read().count, 2u);
}

TEST(LoopObserverTest, CountsSettlementsAndBeats) {
  Registry r;
  TelegramMetrics m(r);
  Heartbeat hb;
  int bound_calls = 0, beats = 0;
  LoopObserver o(
      m, hb, [&] { ++bound_calls; }, [&] { ++beats; });
  // Creating the observer must not mark it bound; only Bound() does.
  EXPECT_FALSE(o.bound());
  o.Bound();
  EXPECT_TRUE(o.bound());
  o.Beat();
  o.Received();
  o.Received();
  o.Acked(std::chrono::microseconds(50));
  o.Nacked();
  o.Nacked();
  o.Dropped();
  EXPECT_EQ(bound_calls, 1);
  // Bound() also refreshes the heartbeat, but on_beat runs for Beat() alone, hence 1 and not 2.
  EXPECT_EQ(beats, 1);
  EXPECT_EQ(m.received.Value(), 2u);
  EXPECT_EQ(m.acked.Value(), 1u);
  // The 50 us given to Acked must land in the first, smallest bucket.
  EXPECT_EQ(m.ack_seconds.Read().cumulative[0], 1u);
  EXPECT_EQ(m.nacked.Value(), 2u);
  EXPECT_EQ(m.dropped.Value(), 1u);
  // Dropped() was called and DeadLettered() was not, so the two counters must stay apart.
  EXPECT_EQ(m.dead_lettered.Value(), 0u);
  EXPECT_LT(hb.Age(), std::chrono::seconds(5));
}

}  // namespace
}  // namespace metrics
