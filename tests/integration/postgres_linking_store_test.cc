// The telegram's row and its flights written in one transaction, against a
// database of this binary's own: what is stored when everything works,
// when the telegram is a redelivery or a reused identifier, when the
// flights cannot be written, and for a batch that holds rows stored before.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/logger.h"
#include "internal/core/uuid.h"
#include "internal/domain/aviation.h"
#include "internal/infra/config/config.h"
#include "internal/infra/postgres/batch_store.h"
#include "internal/infra/postgres/db.h"
#include "internal/infra/postgres/flight_store.h"
#include "internal/infra/postgres/linking_store.h"
#include "internal/infra/postgres/repository.h"
#include "tests/support/servers.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// The telegrams of the first flight scenario (a plan, a delay, the
// departure and the arrival), each under a fresh uuid.
std::vector<domain::ParsedMessage> Telegrams() {
  const fs::path dir = fs::path(testsupport::SourceDir()) /
                       "tests/flights/scenarios/01-delay-depart-arrive";
  std::vector<domain::ParsedMessage> out;
  for (const char* name :
       {"01-fpl.tgm", "02-dla.tgm", "03-dep.tgm", "04-arr.tgm"}) {
    domain::ParsedMessage m;
    m.Uuid = core::NewUuidV4();
    m.Content = ReadFile(dir / name);
    // 2024-06-10T12:30:00Z
    m.ReceivedAt = core::Instant(1718022600, 0);
    m.ParsedAt = m.ReceivedAt;
    m.DispatchedAt = m.ReceivedAt;
    out.push_back(std::move(m));
  }
  return out;
}

class LinkingStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto url = testsupport::NewDatabase("linking", {"db/schema.sql"});
    ASSERT_TRUE(url) << url.error().Message();
    url_ = new std::string(std::move(*url));
  }

  void SetUp() override {
    ASSERT_NE(url_, nullptr);
    config::Config cfg;
    cfg.Postgres.URL = *url_;
    cfg.Postgres.MaxConns = 2;
    cfg.Postgres.MinConns = 0;
    auto db = postgres::ProvideDB(cfg);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
    repository_ = std::make_unique<postgres::Repository>(*db_, logger_);
    batches_ = std::make_unique<postgres::BatchStore>(*db_);
    flights_ = std::make_unique<postgres::FlightStore>(*db_);
    store_ = std::make_unique<postgres::LinkingStore>(
        *repository_, batches_.get(), *flights_);
    Sql("TRUNCATE aviation.telegrams, aviation.flights, "
        "aviation.flight_messages");
    Sql("ALTER TABLE aviation.flights DROP CONSTRAINT IF EXISTS refused");
  }

  std::string Sql(const std::string& sql) {
    auto out = testsupport::ExecSql(*url_, sql);
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    return out ? *out : "";
  }

  // Telegram rows, message rows and flight rows, as counts.
  std::string Counts() {
    return Sql(
        "SELECT (SELECT count(*) FROM aviation.telegrams) || ' ' ||"
        " (SELECT count(*) FROM aviation.flight_messages) || ' ' ||"
        " (SELECT count(*) FROM aviation.flights)");
  }

  static std::string* url_;
  logging::Logger logger_{logging::LoggerOptions{}};
  std::unique_ptr<postgres::DB> db_;
  std::unique_ptr<postgres::Repository> repository_;
  std::unique_ptr<postgres::BatchStore> batches_;
  std::unique_ptr<postgres::FlightStore> flights_;
  std::unique_ptr<postgres::LinkingStore> store_;
};

std::string* LinkingStoreTest::url_ = nullptr;

TEST_F(LinkingStoreTest, OneTelegramRowAndItsFlightTogether) {
  const std::vector<domain::ParsedMessage> t = Telegrams();
  auto first = store_->InsertAndLink({}, t[0]);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->link) << first->link.error().Message();
  ASSERT_EQ(first->changes.size(), 1u);
  EXPECT_EQ(Counts(), "1 1 1");
  EXPECT_EQ(Sql("SELECT role FROM aviation.flight_messages"), "applied");

  // A redelivery is stored once and changes nothing; the flight it is on
  // comes with it as it stands, as the first link published it.
  auto again = store_->InsertAndLink({}, t[0]);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE(again->link);
  EXPECT_TRUE(again->changes.empty());
  ASSERT_TRUE(again->current.has_value());
  ASSERT_EQ(again->current->size(), 1u);
  EXPECT_EQ(again->current->front().flight_id, first->changes[0].flight_id);
  EXPECT_EQ(again->current->front().version, first->changes[0].version);
  EXPECT_EQ(again->current->front().json, first->changes[0].json);
  EXPECT_EQ(Counts(), "1 1 1");

  // Another telegram under the same identifier is refused for good and
  // leaves every row as it was.
  domain::ParsedMessage reused = t[2];
  reused.Uuid = t[0].Uuid;
  auto refused = store_->InsertAndLink({}, reused);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(core::Code::kAlreadyExists))
      << refused.error().Message();
  EXPECT_EQ(refused.error().failure(), core::Failure::kPermanent);
  EXPECT_EQ(Counts(), "1 1 1");
  EXPECT_EQ(Sql("SELECT state FROM aviation.flights"), "filed");

  // The departure moves the flight on, in the same step as its row.
  auto dep = store_->InsertAndLink({}, t[2]);
  ASSERT_TRUE(dep && dep->link);
  EXPECT_EQ(dep->changes.size(), 1u);
  EXPECT_EQ(Counts(), "2 2 1");
  EXPECT_EQ(Sql("SELECT state FROM aviation.flights"), "departed");
}

// Flights the database refuses to hold never keep the telegram's row out:
// it is stored alone, and the link's failure given apart.
TEST_F(LinkingStoreTest, ARefusedFlightLeavesTheRowStored) {
  Sql("ALTER TABLE aviation.flights ADD CONSTRAINT refused "
      "CHECK (aircraft_id <> 'ABC123')");
  const std::vector<domain::ParsedMessage> t = Telegrams();
  auto linked = store_->InsertAndLink({}, t[0]);
  ASSERT_TRUE(linked) << linked.error().Message();
  ASSERT_FALSE(linked->link);
  EXPECT_TRUE(
      linked->link.error().Message().starts_with("failed to link flights: "))
      << linked->link.error().Message();
  EXPECT_EQ(Counts(), "1 0 0");
}

// A batch's new rows and their flights commit together; a row stored before
// under a uuid of the batch, with another text, is neither overwritten nor
// linked with the batch's text.
TEST_F(LinkingStoreTest, ABatchLinksOnlyWhatItStored) {
  std::vector<domain::ParsedMessage> t = Telegrams();
  domain::ParsedMessage earlier = t[3];
  earlier.Content = "ZCZC NOT A FLIGHT MESSAGE\nNNNN\n";
  ASSERT_TRUE(repository_->InsertOne({}, earlier));

  auto stored = store_->StoreAndLink({}, t);
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_TRUE(stored->link) << stored->link.error().Message();
  using adapter::StoreOutcome;
  EXPECT_EQ(stored->outcomes,
            (std::vector<StoreOutcome>{
                StoreOutcome::kInserted, StoreOutcome::kInserted,
                StoreOutcome::kInserted, StoreOutcome::kDuplicate}));
  EXPECT_EQ(stored->changes.size(), 1u);
  EXPECT_EQ(Counts(), "4 3 1");
  EXPECT_EQ(Sql("SELECT state FROM aviation.flights"), "departed");
  EXPECT_EQ(Sql("SELECT count(*) FROM aviation.flight_messages WHERE "
                "telegram_uuid = '" +
                t[3].Uuid + "'"),
            "0");
}

}  // namespace
