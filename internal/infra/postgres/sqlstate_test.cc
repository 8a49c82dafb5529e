/*
 * Checks FailureOfSqlState against a table that pairs SQLSTATE strings with the core::Failure each
 * must map to. A single loop passes every state straight to the function, so no connection or
 * server takes part. The expected outcomes are kTransient and kTelegram, and a state that moves
 * from one to the other fails its own row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/infra/postgres/db.h"

namespace postgres {
namespace {

TEST(SqlStateTest, FailureOfSqlState) {
  struct Case {
    std::string name, state;
    core::Failure want;
  };
  // Classes 57, 25 and 42 stand on both sides, so the first two characters can't decide for them:
  // 57P01 is transient but 57000 is not, and 42P01 is transient but 42601 is not.
  const std::vector<Case> cases = {
      {"connection failure", "08006", core::Failure::kTransient},
      {"cannot connect now", "57P03", core::Failure::kTransient},
      {"admin shutdown", "57P01", core::Failure::kTransient},
      {"crash shutdown", "57P02", core::Failure::kTransient},
      {"too many connections", "53300", core::Failure::kTransient},
      {"disk full", "53100", core::Failure::kTransient},
      {"statement timeout", "57014", core::Failure::kTransient},
      {"serialization failure", "40001", core::Failure::kTransient},
      {"deadlock", "40P01", core::Failure::kTransient},
      {"read-only transaction", "25006", core::Failure::kTransient},
      {"undefined table", "42P01", core::Failure::kTransient},
      {"insufficient privilege", "42501", core::Failure::kTransient},
      {"undefined column", "42703", core::Failure::kTransient},
      {"invalid catalog name", "3D000", core::Failure::kTransient},
      {"invalid authorization", "28000", core::Failure::kTransient},
      {"invalid password", "28P01", core::Failure::kTransient},
      {"invalid text", "22021", core::Failure::kTelegram},
      {"not null violation", "23502", core::Failure::kTelegram},
      {"unique violation", "23505", core::Failure::kTelegram},
      {"raised by a trigger", "P0001", core::Failure::kTelegram},
      {"other 57 code", "57000", core::Failure::kTelegram},
      {"other 25 code", "25001", core::Failure::kTelegram},
      {"other 42 code", "42601", core::Failure::kTelegram},
      {"undefined function", "42883", core::Failure::kTelegram},
      {"datatype mismatch", "42804", core::Failure::kTelegram},
      {"case not found", "20000", core::Failure::kTelegram},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace tells which rows failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureOfSqlState(c.state), c.want);
  }
}

}  // namespace
}  // namespace postgres
