#include "internal/metrics/flight_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace metrics {
namespace {

using namespace std::chrono_literals;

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
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    m.SetStates(s.counts);
    const std::string text = r.Text();
    for (const std::string& line : s.want_lines) {
      EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
    }
  }
}

class FixedLinker : public adapter::FlightLinker {
 public:
  core::Result<std::vector<adapter::FlightChange>> Link(
      std::stop_token, std::span<const domain::ParsedMessage>) override {
    if (fail) return core::Error(core::Code::kUnavailable, "down");
    return std::vector<adapter::FlightChange>{{"f", 2, "{}"}};
  }
  bool fail = false;
};

TEST(FlightMetricsTest, LinkerTimesEveryCallAndPassesItsAnswerOn) {
  Registry r;
  FlightMetrics m(r);
  FixedLinker inner;
  InstrumentedFlightLinker linker(inner, m);
  auto ok = linker.Link({}, {});
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].version, 2);
  inner.fail = true;
  auto failed = linker.Link({}, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(core::Code::kUnavailable));
  EXPECT_TRUE(Has(r.Text(), "telegram_flight_link_seconds_count 2"))
      << r.Text();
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
          if (++calls > 1) return core::Error(core::Code::kTimeout, "slow");
          return StateCounts{{"filed", 5}};
        },
        50ms);
    while (calls < 3) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(Has(r.Text(), "telegram_flights{state=\"filed\"} 5"));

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
  EXPECT_EQ(calls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

}  // namespace
}  // namespace metrics
