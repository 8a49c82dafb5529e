// The batch store against the shared test database, with each way of
// writing a batch: rows read back as the single-row insert writes them,
// duplicates stored once, and a refused row failing the whole batch.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/core/logger.h"
#include "internal/core/uuid.h"
#include "internal/domain/aviation.h"
#include "internal/infra/config/config.h"
#include "internal/infra/postgres/batch_store.h"
#include "internal/infra/postgres/db.h"
#include "internal/infra/postgres/repository.h"
#include "tests/support/samples.h"
#include "tests/support/servers.h"

namespace {

using postgres::BatchMethod;
using postgres::StoreOutcome;

std::string Sql(const std::string& sql) {
  auto out = testsupport::ExecSql(testsupport::SharedPostgresUrl(), sql);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out ? *out : "";
}

int CountRows(const std::string& uuid) {
  return std::stoi(Sql(
      "SELECT count(*) FROM aviation.telegrams WHERE uuid = '" + uuid + "'"));
}

// Every column but the uuid, as text.
std::string RowWithoutUuid(const std::string& uuid) {
  return Sql(
      "SELECT message_id, date_time, priority_indicator, primary_address, "
      "secondary_addresses, originator, originator_date_time, category, "
      "content, body_data, received_at, parsed_at, dispatched_at, "
      "need_dispatch FROM aviation.telegrams WHERE uuid = '" +
      uuid + "'");
}

domain::ParsedMessage Telegram(const std::string& message_id) {
  return testsupport::DepartureRecord(core::NewUuidV4(), message_id);
}

class BatchStoreTest : public ::testing::TestWithParam<BatchMethod> {
 protected:
  void SetUp() override {
    config::Config cfg;
    cfg.Postgres.URL = testsupport::SharedPostgresUrl();
    cfg.Postgres.MaxConns = 2;
    cfg.Postgres.MinConns = 0;
    auto db = postgres::ProvideDB(cfg);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
    store_ = std::make_unique<postgres::BatchStore>(
        *db_, postgres::BatchStore::Options{.method = GetParam()});
  }

  logging::Logger logger_{logging::LoggerOptions{
      .level = logging::Level::kError, .writer = [](std::string_view) {}}};
  std::unique_ptr<postgres::DB> db_;
  std::unique_ptr<postgres::BatchStore> store_;
};

TEST_P(BatchStoreTest, RowsMatchTheSingleRowInsert) {
  const std::string id = testsupport::UniqueName("BSROW");
  domain::ParsedMessage with_body = Telegram(id);
  domain::ParsedMessage without_body = Telegram(id);
  without_body.BodyData = std::monostate{};
  without_body.Content = "ZCZC \xff bad byte";
  without_body.ReceivedAt = core::Instant();  // the zero instant
  postgres::Repository repo(*db_, logger_);
  for (const domain::ParsedMessage& msg : {with_body, without_body}) {
    SCOPED_TRACE(msg.Content);
    domain::ParsedMessage single = msg;
    single.Uuid = core::NewUuidV4();
    ASSERT_TRUE(repo.InsertOne({}, single));
    auto out = store_->Store({}, std::vector{msg});
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, std::vector{StoreOutcome::kInserted});
    EXPECT_EQ(RowWithoutUuid(msg.Uuid), RowWithoutUuid(single.Uuid));
  }
  auto empty = store_->Store({}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_P(BatchStoreTest, DuplicatesAreStoredOnce) {
  const std::string id = testsupport::UniqueName("BSDUP");
  domain::ParsedMessage a = Telegram(id), b = Telegram(id), c = Telegram(id);
  ASSERT_TRUE(store_->Store({}, std::vector{c}));

  const std::vector batch = {a, b, a, c, b};
  auto out = store_->Store({}, batch);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out,
            (std::vector{StoreOutcome::kInserted, StoreOutcome::kInserted,
                         StoreOutcome::kDuplicate, StoreOutcome::kDuplicate,
                         StoreOutcome::kDuplicate}));
  for (const auto* m : {&a, &b, &c}) EXPECT_EQ(CountRows(m->Uuid), 1);

  auto again = store_->Store({}, batch);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, std::vector(batch.size(), StoreOutcome::kDuplicate));
}

TEST_P(BatchStoreTest, RefusedRowFailsTheWholeBatch) {
  const std::string id = testsupport::UniqueName("BSBAD");
  std::vector<domain::ParsedMessage> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(Telegram(id));
  const std::string fn = "aviation." + id + "_refuse";
  Sql("CREATE FUNCTION " + fn +
      "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.uuid = '" +
      batch[3].Uuid +
      "' THEN RAISE EXCEPTION 'refused by test'; END IF; RETURN NEW; END $$; "
      "CREATE TRIGGER " +
      id +
      " BEFORE INSERT ON aviation.telegrams "
      "FOR EACH ROW EXECUTE FUNCTION " +
      fn + "()");

  auto out = store_->Store({}, batch);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(core::Code::kDatabase)) << out.error().Message();
  EXPECT_FALSE(out.error().Is(core::Code::kUnavailable));
  EXPECT_TRUE(out.error().Message().starts_with("failed to store batch: "))
      << out.error().Message();
  EXPECT_NE(out.error().Message().find("refused by test (SQLSTATE P0001)"),
            std::string::npos)
      << out.error().Message();
  EXPECT_EQ(Sql("SELECT count(*) FROM aviation.telegrams WHERE message_id = '" +
                id + "'"),
            "0");

  // Once the database takes the row, the same batch goes in whole.
  Sql("DROP TRIGGER " + id + " ON aviation.telegrams; DROP FUNCTION " + fn +
      "()");
  auto retried = store_->Store({}, batch);
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_EQ(*retried, std::vector(batch.size(), StoreOutcome::kInserted));
}

INSTANTIATE_TEST_SUITE_P(Methods, BatchStoreTest,
                         ::testing::Values(BatchMethod::kUnnest,
                                           BatchMethod::kCopy),
                         [](const auto& info) {
                           return info.param == BatchMethod::kUnnest ? "Unnest"
                                                                     : "Copy";
                         });

}  // namespace
