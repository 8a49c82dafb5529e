/*
 * Checks the exact readiness text for a table of consumer states, each an edited copy of a ready
 * baseline asked about at a chosen time after its last answer, so nothing waits on a real clock.
 */
#include "internal/infra/http/readiness.h"

#include <gtest/gtest.h>

namespace httpd {
namespace {

using namespace std::chrono_literals;

TEST(ConsumerReadinessTest, Table) {
  const auto t0 = std::chrono::steady_clock::time_point() + 1000s;
  auto state = [&](auto edit) {
    metrics::ConsumerState s;
    s.bound = true;
    s.jetstream_answered_at = t0;
    edit(s);
    return s;
  };
  auto held = [](metrics::ConsumerState& s) {
    s.held = true;
    s.held_dependency = "postgres";
    s.held_reason = "connection refused";
  };
  // Sets the failure but not its age, which comes from the case's `since_answer`; the consumer is
  // unready only when both apply.
  auto failing = [](metrics::ConsumerState& s) {
    s.jetstream_failing = true;
    s.jetstream_reason = "timeout";
  };
  struct Case {
    std::string name;
    metrics::ConsumerState s;
    std::chrono::steady_clock::duration since_answer;
    std::string want;
  };
  // The limit of 10 s must be exceeded: 9 s and 10 s pass, while 12.4 s fails and reads "12 s",
  // because duration_cast drops the fraction.
  const Case cases[] = {
      {"ready", state([](auto&) {}), 1h, ""},
      {"not bound", state([](auto& s) { s.bound = false; }), 0s, "not bound"},
      {"not bound comes first", state([&](auto& s) {
         held(s);
         s.bound = false;
       }),
       0s, "not bound"},
      {"held", state(held), 0s, "held: postgres: connection refused"},
      {"held before a silent stream", state([&](auto& s) {
         held(s);
         failing(s);
       }),
       30s, "held: postgres: connection refused"},
      {"failing but answered recently", state(failing), 9s, ""},
      {"failing at the limit", state(failing), 10s, ""},
      {"failing past the limit", state(failing), 12s + 400ms,
       "no JetStream answer for 12 s: timeout"},
      {"long since an answer but not failing", state([](auto&) {}), 60s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConsumerReadiness(c.s, t0 + c.since_answer), c.want);
  }
}

}  // namespace
}  // namespace httpd
