/*
 * Tests the subject comparison on its own and then through Config::Validate, which uses it to keep
 * the subscribed, published and dead-letter subjects apart.
 */
#include "internal/infra/config/subject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/infra/config/config.h"

namespace config {
namespace {

TEST(SubjectTest, Overlap) {
  struct Case {
    std::string name, a, b;
    bool want;
  };
  // In "both wildcards", "*" meets "b" and the walk goes on, then "c" meets ">" and settles it as
  // an overlap.
  const std::vector<Case> cases = {
      {"same literal", "a.b", "a.b", true},
      {"other literal", "a.b", "a.c", false},
      {"inside a tail wildcard", "telegram.parsed", "telegram.>", true},
      {"tail wildcard needs a token", "telegram", "telegram.>", false},
      {"longer literal", "a.b.c", "a.b", false},
      {"one-token wildcard", "a.*.c", "a.b.c", true},
      {"one-token wildcard, other length", "a.*", "a.b.c", false},
      {"both wildcards", "a.*.c", "a.b.>", true},
      {"different roots", "parsed.telegram", "telegram.raw.>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SubjectsOverlap(c.a, c.b), c.want);
    // Overlap must not depend on the order of its arguments, so each pair is also tried swapped.
    EXPECT_EQ(SubjectsOverlap(c.b, c.a), c.want);
  }
  EXPECT_TRUE(SubjectMatches("dlq.>", "dlq.telegram"));
  // The second argument is literal: its "*" is an ordinary token that differs from "telegram".
  // SubjectsOverlap would call the same pair overlapping.
  EXPECT_FALSE(SubjectMatches("dlq.telegram", "dlq.*"));
}

TEST(SubjectTest, ValidateRefusesSubjectsThatMeet) {
  struct Case {
    std::string name, sub, pub, dead;
    std::string want;  // empty: valid
  };
  // An empty subscription makes Validate fall back to "telegram.>", which is why "telegram.parsed"
  // clashes in the row without one.
  const std::vector<Case> cases = {
      {"apart", "telegram.raw.>", "parsed.telegram", "dead.telegram", ""},
      {"no dead letter", "telegram.raw.>", "parsed.telegram", "", ""},
      {"publish inside subscription", "telegram.raw.>", "telegram.raw.parsed",
       "", "publisher.topic must not lie within subscription.topic"},
      {"publish inside the default subject", "", "telegram.parsed", "",
       "publisher.topic must not lie within subscription.topic"},
      {"dead letter inside subscription", "telegram.raw.>", "parsed.telegram",
       "telegram.raw.dead",
       "publisher.dead_letter_topic must not overlap subscription.topic"},
      {"dead letter is the publish subject", "telegram.raw.>",
       "parsed.telegram", "parsed.telegram",
       "publisher.dead_letter_topic must not overlap publisher.topic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings Validate requires besides the subjects are filled in, so that a row can fail
    // only on its subjects. The stream name also permits the row with an empty subscription, since
    // one of the two must be set.
    Config cfg;
    cfg.NATS.URL = "nats://127.0.0.1:4222";
    cfg.NATS.Stream = "TELEGRAM";
    cfg.Postgres.URL = "postgres://127.0.0.1/telegrams";
    cfg.App.BatchSize = 50;
    cfg.App.BatchTimeout = std::chrono::seconds(2);
    cfg.Subscription.Topic = c.sub;
    cfg.Publisher.Topic = c.pub;
    cfg.Publisher.DeadLetterTopic = c.dead;
    core::Status st = cfg.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace config
