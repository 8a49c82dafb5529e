/*
 * Checks the flight metrics mostly through the registry's text output, as a scrape would see them.
 * A fixed store stands behind the instrumented one to produce a success, a failure and an empty
 * batch, and lambdas stand in for the database count that the refresher runs on its own thread.
 */
#include "internal/metrics/flight_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace metrics {
namespace {

using namespace std::chrono_literals;

// The added newline pins the end of the value, so a wanted "... 1" does not match a line ending in
// "... 12".
bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(FlightMetricsTest, StatesFollowTheLastCount) {
  struct Step {
    std::string name;
    StateCounts counts;
    std::vector<std::string> want_lines;
  };
  const std::vector<Step> steps = {
      {"first count",
       {{"filed", 3}, {"departed", 1}},
       {"telegram_flights{state=\"filed\"} 3",
        "telegram_flights{state=\"departed\"} 1"}},
      {"a state gone from the count is zero",
       {{"filed", 2}, {"arrived", 4}},
       {"telegram_flights{state=\"filed\"} 2",
        "telegram_flights{state=\"departed\"} 0",
        "telegram_flights{state=\"arrived\"} 4"}},
      {"no flights at all", {}, {"telegram_flights{state=\"filed\"} 0"}},
  };
  Registry r;
  FlightMetrics m(r);
  // The steps share one registry and one FlightMetrics, so their order matters: "departed" reads 0
  // in the second step only because the first one set it.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    m.SetStates(s.counts);
    const std::string text = r.Text();
    for (const std::string& line : s.want_lines) {
      EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
    }
  }
}

// Answers with one fixed change, or with an error once `fail` is set, so that a test can tell
// passed-on answers from invented ones.
class FixedStore : public adapter::LinkingStore {
 public:
  core::Result<Linked> InsertAndLink(std::stop_token,
                                     const domain::ParsedMessage&) override {
    if (fail) return core::Error(core::Code::kUnavailable, "down");
    return Linked{core::Ok(), {{"f", 2, "{}"}}};
  }
  core::Result<LinkedBatch> StoreAndLink(
      std::stop_token, std::span<const domain::ParsedMessage>) override {
    return LinkedBatch{};
  }
  bool fail = false;
};

// Every call is timed as a link; a single telegram stored counts as the
// instrumented repository counts it (a batch is counted by its processor).
TEST(FlightMetricsTest, LinkingStoreTimesEveryCallAndPassesItsAnswerOn) {
  Registry r;
  FlightMetrics m(r);
  TelegramMetrics t(r);
  FixedStore inner;
  InstrumentedLinkingStore store(inner, m, t);
  domain::ParsedMessage unparsed;
  unparsed.Parsed = false;
  auto ok = store.InsertAndLink({}, unparsed);
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->changes.size(), 1u);
  EXPECT_EQ(ok->changes[0].version, 2);
  inner.fail = true;
  auto failed = store.InsertAndLink({}, unparsed);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(core::Code::kUnavailable));
  ASSERT_TRUE(store.StoreAndLink({}, {}).has_value());
  const std::string text = r.Text();
  // Three calls were made: a success, a failure and an empty batch. The failure is timed as well.
  EXPECT_TRUE(Has(text, "telegram_flight_link_seconds_count 3")) << text;
  // Only the first call counts: the second failed, and the batch adds nothing to these counters.
  EXPECT_TRUE(Has(text, "telegram_stored_total 1")) << text;
  EXPECT_TRUE(Has(text, "telegram_unparsed_total 1")) << text;
}

// The database is asked once a period however long the refresher lives
// within it, a failed count keeps the last values, and destruction ends
// the wait at once.
TEST(FlightMetricsTest, RefresherAsksOncePerPeriod) {
  Registry r;
  FlightMetrics m(r);
  std::atomic<int> calls = 0;
  {
    FlightStateRefresher refresher(
        m,
        [&](std::stop_token) -> core::Result<StateCounts> {
          // The first call gives 5 and all later ones fail, so the gauge can still read 5 only if
          // failures leave it untouched.
          if (++calls > 1) return core::Error(core::Code::kTimeout, "slow");
          return StateCounts{{"filed", 5}};
        },
        50ms);
    while (calls < 3) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(Has(r.Text(), "telegram_flights{state=\"filed\"} 5"));

  // The first refresher has been joined at the end of its block, so nothing else touches the
  // counter now.
  calls = 0;
  const auto began = std::chrono::steady_clock::now();
  {
    FlightStateRefresher refresher(
        m,
        [&](std::stop_token) -> core::Result<StateCounts> {
          ++calls;
          return StateCounts{};
        },
        1h);
    std::this_thread::sleep_for(200ms);
  }
  // With a period of 1 h, the 200 ms of life leave room for the immediate count only.
  EXPECT_EQ(calls, 1);
  // The limit is generous for slow machines yet far below the 1 h wait, which destruction must
  // therefore have cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

}  // namespace
}  // namespace metrics
