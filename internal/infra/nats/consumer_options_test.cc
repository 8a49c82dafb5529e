/*
 * Pins the default timing of ConsumerOptions and the two delays computed from it, InProgressPeriod
 * and HoldDelay, with exact millisecond values, so a change to a default or to the rounding fails
 * here.
 */
#include "internal/infra/nats/consumer_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nats {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

TEST(ConsumerOptionsTest, ServiceTiming) {
  const ConsumerOptions o;
  EXPECT_EQ(o.nak_delays, (std::vector<milliseconds>{1s, 2s, 4s, 8s}));
  EXPECT_EQ(o.hold_first_retry, 250ms);
  EXPECT_EQ(o.hold_max_retry, 30s);
  EXPECT_EQ(o.idle_before_lookup, 10s);
  EXPECT_EQ(o.lookup_every, 5s);
  EXPECT_EQ(InProgressPeriod(o, 30s), 10s);
  // A third of the given time, cut to whole milliseconds: 5000 / 3 gives 1666.
  EXPECT_EQ(InProgressPeriod(o, 5s), 1666ms);
}

TEST(ConsumerOptionsTest, HoldDelayDoublesToTheCapWithJitter) {
  const ConsumerOptions o;
  struct Case {
    std::string name;
    int attempt;
    double unit;
    milliseconds want;
  };
  // The delay is 250ms doubled per attempt, capped, then scaled between 0.9 and 1.1 by the draw.
  // Attempt 7 gives 32000ms, capped to 30000ms; the highest draw then lifts it past the cap to
  // 32999ms.
  const std::vector<Case> cases = {
      {"first, middle draw", 0, 0.5, 250ms},
      {"first, lowest draw", 0, 0.0, 225ms},
      {"first, highest draw", 0, 0.999999, 274ms},
      {"second", 1, 0.5, 500ms},
      {"sixth", 5, 0.5, 8000ms},
      {"capped", 7, 0.5, 30s},
      {"far beyond the cap", 1000, 0.5, 30s},
      {"capped, highest draw", 1000, 0.999999, 32999ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HoldDelay(o, c.attempt, c.unit), c.want);
  }
}

}  // namespace
}  // namespace nats
