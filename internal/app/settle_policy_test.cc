/*
 * Checks the settling decision case by case with the default timings, and then the edges of the
 * redelivery delay. Each case starts from one base failure, changes the fields that matter and
 * names the expected action and delay. A fixed jitter draw makes the delays exact, so a change to
 * the defaults in SettleTimings has to be carried over to the numbers here.
 */
#include "internal/app/settle_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

using core::Failure;
using std::chrono::milliseconds;

TEST(SettlePolicyTest, OneDecisionPerCase) {
  const SettleTimings t;  // the service's: naks 1/2/4/8 s, holds 250 ms up
  struct Case {
    std::string name;
    SettleCase in;
    Decision want;
  };
  // The limit is five deliveries, so 5 is the last one and 9 lies past it. The dependency counts
  // as failing unless a case changes that, which makes a plain kTransient an outage.
  auto failed = [](Failure f, uint64_t delivered, bool dl = false) {
    SettleCase c;
    c.failure = f;
    c.delivered = delivered;
    c.max_deliver = 5;
    c.dead_letter = dl;
    return c;
  };
  // Takes the case by value, so the change is made to a copy and the call can stand inside the
  // table.
  auto with = [](SettleCase c, auto&& change) {
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"success",
       with(failed(Failure::kTelegram, 1), [](SettleCase& c) { c.ok = true; }),
       {Settle::kAck, {}}},
      {"telegram failure, first delivery",
       failed(Failure::kTelegram, 1),
       {Settle::kNak, milliseconds(1000)}},
      {"telegram failure, fourth delivery",
       failed(Failure::kTelegram, 4),
       {Settle::kNak, milliseconds(8000)}},
      {"telegram failure, last delivery, no dead letter",
       failed(Failure::kTelegram, 5),
       {Settle::kDrop, {}}},
      {"telegram failure, last delivery, dead letter",
       failed(Failure::kTelegram, 5, true),
       {Settle::kDeadLetter, {}}},
      {"telegram failure past the limit (limit lowered meanwhile)",
       failed(Failure::kTelegram, 9, true),
       {Settle::kDeadLetter, {}}},
      {"telegram failure, no limit of deliveries",
       with(failed(Failure::kTelegram, 40),
            [](SettleCase& c) { c.max_deliver = 0; }),
       {Settle::kNak, milliseconds(8000)}},
      {"permanent failure, first delivery",
       failed(Failure::kPermanent, 1),
       {Settle::kDrop, {}}},
      {"permanent failure, dead letter",
       failed(Failure::kPermanent, 1, true),
       {Settle::kDeadLetter, {}}},
      {"outage, first hold",
       failed(Failure::kTransient, 1),
       {Settle::kHold, milliseconds(250)}},
      {"outage on the last delivery still holds",
       with(failed(Failure::kTransient, 5, true),
            [](SettleCase& c) { c.holds = 3; }),
       {Settle::kHold, milliseconds(2000)}},
      {"outage, back-off capped",
       with(failed(Failure::kTransient, 1),
            [](SettleCase& c) { c.holds = 40; }),
       {Settle::kHold, milliseconds(30000)}},
      {"dependency healthy, first try: quick retry",
       with(failed(Failure::kTransient, 1),
            [](SettleCase& c) {
              c.dependency_healthy = true;
              c.blamed_tries = 1;
              // Must not lengthen the wait: with a healthy dependency blamed_tries alone counts,
              // so this is attempt 0 with 250 ms, where attempt 7 would give 30000.
              c.holds = 7;
            }),
       {Settle::kHold, milliseconds(250)}},
      {"dependency healthy, second try",
       with(failed(Failure::kTransient, 1),
            [](SettleCase& c) {
              c.dependency_healthy = true;
              c.blamed_tries = 2;
            }),
       {Settle::kHold, milliseconds(500)}},
      {"dependency healthy, third try: the telegram is the cause",
       with(failed(Failure::kTransient, 2),
            [](SettleCase& c) {
              c.dependency_healthy = true;
              // Three tries reach tries_before_blame, so this is handled as a telegram failure:
              // delivery 2 takes nak_delays[1], 2000 ms.
              c.blamed_tries = 3;
            }),
       {Settle::kNak, milliseconds(2000)}},
      {"dependency healthy, third try on the last delivery",
       with(failed(Failure::kTransient, 5, true),
            [](SettleCase& c) {
              c.dependency_healthy = true;
              c.blamed_tries = 3;
            }),
       {Settle::kDeadLetter, {}}},
  };
  // With a draw of 0.5 the jitter factor is 1 - 0.1 + 0.1 = 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The middle of the jitter range: the delays as configured.
    const Decision got = DecideSettle(c.in, t, 0.5);
    EXPECT_EQ(static_cast<int>(got.action), static_cast<int>(c.want.action));
    EXPECT_EQ(got.delay.count(), c.want.delay.count());
  }
}

TEST(SettlePolicyTest, NakDelayWithoutDelaysOrBeforeTheFirstDelivery) {
  const SettleTimings t;
  SettleTimings none;
  none.nak_delays.clear();
  EXPECT_EQ(NakDelay(none, 3).count(), 0);
  // Delivery 0 is treated like the first. Subtracting 1 from the unsigned 0 would wrap to a huge
  // number and pick the last delay, 8000 ms.
  EXPECT_EQ(NakDelay(t, 0).count(), 1000);
}

}  // namespace
}  // namespace app
