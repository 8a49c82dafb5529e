/*
 * Chooses what to do with a delivery from the handler's result and computes the wait that goes
 * with it. DecideSettle is the entry and takes its waits from HoldDelay and NakDelay; the random
 * draw is passed in, so equal arguments give equal answers.
 */
#include "internal/app/settle_policy.h"

#include <algorithm>

namespace app {

std::chrono::milliseconds HoldDelay(const SettleTimings& t, int attempt,
                                    double unit) {
  double base = static_cast<double>(t.hold_first_retry.count());
  const double cap = static_cast<double>(t.hold_max_retry.count());
  // Stops doubling at the cap, however large `attempt` is: from 250 ms, seven doublings reach
  // 32000, which is cut to 30000.
  for (int i = 0; i < attempt && base < cap; ++i) base *= 2;
  base = std::min(base, cap);
  // Jitter comes after the cap: with 0.2 the factor runs from 0.9 to just under 1.1, so 30000 ms
  // can become nearly 33000.
  const double jittered = base * (1 - t.hold_jitter / 2 + t.hold_jitter * unit);
  return std::chrono::milliseconds(static_cast<int64_t>(jittered));
}

std::chrono::milliseconds NakDelay(const SettleTimings& t, uint64_t delivered) {
  if (t.nak_delays.empty()) return std::chrono::milliseconds(0);
  const size_t i = std::min<uint64_t>(delivered == 0 ? 0 : delivered - 1,
                                      t.nak_delays.size() - 1);
  return t.nak_delays[i];
}

Decision DecideSettle(const SettleCase& c, const SettleTimings& t,
                      double unit) {
  if (c.ok) return {Settle::kAck, {}};
  core::Failure failure = c.failure;
  if (failure == core::Failure::kTransient) {
    if (!c.dependency_healthy) {
      return {Settle::kHold, HoldDelay(t, c.holds, unit)};
    }
    if (c.blamed_tries < t.tries_before_blame) {
      return {Settle::kHold,
              HoldDelay(t, std::max(0, c.blamed_tries - 1), unit)};
    }
    failure = core::Failure::kTelegram;
  }
  const bool last =
      c.max_deliver > 0 && c.delivered >= static_cast<uint64_t>(c.max_deliver);
  if (failure == core::Failure::kPermanent || last) {
    return {c.dead_letter ? Settle::kDeadLetter : Settle::kDrop, {}};
  }
  return {Settle::kNak, NakDelay(t, c.delivered)};
}

}  // namespace app
