// The telegram store against the shared test database: rows are read back
// column by column. Every test writes rows under fresh UUIDs and message
// identifiers of its own.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/logger.h"
#include "internal/core/uuid.h"
#include "internal/domain/aviation.h"
#include "internal/infra/config/config.h"
#include "internal/infra/postgres/db.h"
#include "internal/infra/postgres/repository.h"
#include "tests/support/private_cluster_test.h"
#include "tests/support/samples.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

std::string Sql(const std::string& sql) {
  auto out = testsupport::ExecSql(testsupport::SharedPostgresUrl(), sql);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out ? *out : "";
}

// The 15 columns of the row with `uuid`, as text, times in UTC; empty when
// there is no such row.
std::vector<std::string> ReadRow(const std::string& uuid) {
  std::string out = Sql(
      "SELECT uuid, message_id, date_time, priority_indicator, "
      "primary_address, secondary_addresses, originator, "
      "originator_date_time, category, content, body_data, "
      "to_char(received_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), "
      "to_char(parsed_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), "
      "to_char(dispatched_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), "
      "need_dispatch FROM aviation.telegrams WHERE uuid = '" +
      uuid + "'");
  if (out.empty()) return {};
  return Split(out, '\t');
}

int CountRows(const std::string& where) {
  return std::stoi(
      Sql("SELECT count(*) FROM aviation.telegrams WHERE " + where));
}

domain::ParsedMessage Departure(const std::string& uuid,
                                const std::string& message_id) {
  return testsupport::DepartureRecord(uuid, message_id);
}

class RepositoryTest : public ::testing::Test {
 protected:
  RepositoryTest()
      : logger_(logging::LoggerOptions{.level = logging::Level::kDebug,
                                       .writer = [this](std::string_view e) {
                                         std::lock_guard lock(mu_);
                                         entries_.push_back(
                                             nlohmann::json::parse(e));
                                       }}) {}

  void SetUp() override {
    config::Config cfg;
    cfg.Postgres.URL = testsupport::SharedPostgresUrl();
    cfg.Postgres.MaxConns = 10;
    cfg.Postgres.MinConns = 2;
    auto db = postgres::ProvideDB(cfg);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
    repo_ = postgres::ProvideRepository(*db_, logger_);
  }

  std::vector<nlohmann::json> Entries(std::string_view msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& e : entries_) {
      if (e.value("msg", "") == msg) out.push_back(e);
    }
    return out;
  }

  std::mutex mu_;
  std::vector<nlohmann::json> entries_;
  logging::Logger logger_;
  std::unique_ptr<postgres::DB> db_;
  std::unique_ptr<postgres::Repository> repo_;
};

TEST_F(RepositoryTest, StoresEveryColumnExactly) {
  const std::string uuid = core::NewUuidV4();
  const std::string id = testsupport::UniqueName("EXACT");
  const domain::ParsedMessage msg = Departure(uuid, id);
  ASSERT_TRUE(repo_->InsertOne({}, msg));

  const std::vector<std::string> row = ReadRow(uuid);
  ASSERT_EQ(row.size(), 15u);
  EXPECT_EQ(row[0], uuid);
  EXPECT_EQ(row[1], id);
  EXPECT_EQ(row[2], "141230");
  EXPECT_EQ(row[3], "FF");
  EXPECT_EQ(row[4], "KLAXZQZX");
  EXPECT_EQ(row[5], " EGLLZPZX");
  EXPECT_EQ(row[6], "KSFOZOZX");
  EXPECT_EQ(row[7], "141229");
  EXPECT_EQ(row[8], "DEP");
  EXPECT_EQ(row[9], msg.Content);
  EXPECT_EQ(nlohmann::json::parse(row[10]),
            nlohmann::json::parse(
                R"({"category":"DEP","aircraft_id":"TST123",)"
                R"("departure_airport":"KSFO","departure_time":"1225",)"
                R"("destination":"KLAX","estimated_elapsed_time":"",)"
                R"("other_info":"<A&B>"})"));
  EXPECT_EQ(row[11], "2024-08-14 06:29:24.123456");
  EXPECT_EQ(row[12], "2024-08-14 06:29:24.500000");
  EXPECT_EQ(row[13], "0001-01-01 00:00:00.000000");
  EXPECT_EQ(row[14], "t");

  const std::vector<nlohmann::json> logged = Entries("Inserted message");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].value("level", ""), "debug");
  EXPECT_EQ(logged[0].value("uuid", ""), uuid);
  EXPECT_EQ(logged[0].value("message_id", ""), id);
}

TEST_F(RepositoryTest, CancelledInsertIsStoppedOnTheServer) {
  // A second transaction holds the same uuid uncommitted, so the insert
  // waits on the server until it is cancelled; meanwhile its statement text
  // can be read from pg_stat_activity.
  const std::string uuid = core::NewUuidV4();
  std::unique_ptr<PGconn, decltype(&PQfinish)> holder(
      PQconnectdb(testsupport::SharedPostgresUrl().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
  PQclear(PQexec(holder.get(),
                 ("BEGIN; INSERT INTO aviation.telegrams (uuid, received_at, "
                  "parsed_at, dispatched_at) VALUES ('" +
                  uuid + "', now(), now(), now())")
                     .c_str()));

  std::stop_source stop;
  core::Status result = core::Ok();
  std::jthread inserter([&] {
    result = repo_->InsertOne(stop.get_token(), Departure(uuid, "CANCELLED"));
  });
  std::string seen;
  for (int i = 0; i < 100 && seen.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    seen = Sql("SELECT octet_length(query), query = $q$" +
               std::string(postgres::kInsertTelegramSQL) +
               "$q$ FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
               "query LIKE '%INSERT INTO aviation.telegrams%'");
  }
  stop.request_stop();
  inserter.join();
  PQclear(PQexec(holder.get(), "ROLLBACK"));

  EXPECT_NE(seen.find("367\tt"), std::string::npos) << seen;
  // The cancelled insert reports the server's cancel and writes nothing.
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(core::Code::kCancelled));
  EXPECT_TRUE(result.error().Message().starts_with(
      "failed to insert message: ERROR: canceling statement due to user "
      "request"))
      << result.error().Message();
  EXPECT_EQ(CountRows("uuid = '" + uuid + "'"), 0);
  EXPECT_TRUE(Entries("Inserted message").empty());
}

TEST_F(RepositoryTest, DuplicateInsertSucceedsAndKeepsOneRow) {
  int skipped = 0;
  repo_->OnSkippedDuplicate([&] { ++skipped; });
  const std::string uuid = core::NewUuidV4();
  const domain::ParsedMessage msg = Departure(uuid, "DUP");
  ASSERT_TRUE(repo_->InsertOne({}, msg));
  EXPECT_EQ(skipped, 0);
  core::Status again = repo_->InsertOne({}, msg);
  EXPECT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ(CountRows("uuid = '" + uuid + "'"), 1);
  EXPECT_EQ(Entries("Inserted message").size(), 2u);
}

TEST_F(RepositoryTest, StoresEveryUuidTextForm) {
  struct Case {
    std::string name;
    std::string (*form)(const std::string& canonical);
  };
  const std::vector<Case> cases = {
      {"upper case",
       +[](const std::string& s) {
         std::string out = s;
         for (char& c : out) c = static_cast<char>(std::toupper(c));
         return out;
       }},
      {"braces", +[](const std::string& s) { return "{" + s + "}"; }},
      {"urn prefix", +[](const std::string& s) { return "URN:uuid:" + s; }},
      {"32 digits",
       +[](const std::string& s) {
         std::string out;
         for (char c : s) {
           if (c != '-') out.push_back(c);
         }
         return out;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = core::NewUuidV4();
    core::Status st = repo_->InsertOne({}, Departure(c.form(uuid), "FORM"));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(CountRows("uuid = '" + uuid + "'"), 1);
  }
}

TEST_F(RepositoryTest, RefusesInvalidUuidsWithoutWriting) {
  struct Case {
    std::string name;
    std::string uuid;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"wrong length", "msg-1723616964123456789",
       "failed to map message to DB row: invalid UUID: invalid UUID length: "
       "23"},
      {"bad urn prefix", "urn:uuix:123e4567-e89b-42d3-a456-426614174000",
       "failed to map message to DB row: invalid UUID: invalid urn prefix: "
       "\"urn:uuix:\""},
      {"not hexadecimal", "123e4567-e89b-42d3-a456-42661417400z",
       "failed to map message to DB row: invalid UUID: invalid UUID format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = testsupport::UniqueName("BADUUID");
    core::Status st = repo_->InsertOne({}, Departure(c.uuid, id));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(CountRows("message_id = '" + id + "'"), 0);
  }
  EXPECT_TRUE(Entries("Inserted message").empty());
}

TEST_F(RepositoryTest, EmptyUuidIsStoredUnderAFreshOne) {
  const std::string id = testsupport::UniqueName("NOUUID");
  ASSERT_TRUE(repo_->InsertOne({}, Departure("", id)));
  const std::string uuid = Sql(
      "SELECT uuid FROM aviation.telegrams WHERE message_id = '" + id + "'");
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4') << uuid;
  const std::vector<nlohmann::json> logged = Entries("Inserted message");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].value("uuid", "?"), "");
}

TEST_F(RepositoryTest, StoresTheEnvelopeFailureRecord) {
  const std::string uuid = core::NewUuidV4();
  domain::ParsedMessage msg;
  msg.Uuid = uuid;
  msg.Content = "GARBAGE";
  ASSERT_TRUE(repo_->InsertOne({}, msg));
  const std::vector<std::string> row = ReadRow(uuid);
  const std::vector<std::string> want = {uuid,
                                         "",
                                         "",
                                         "",
                                         "",
                                         "",
                                         "",
                                         "",
                                         "",
                                         "GARBAGE",
                                         "\\N",
                                         "0001-01-01 00:00:00.000000",
                                         "0001-01-01 00:00:00.000000",
                                         "0001-01-01 00:00:00.000000",
                                         "f"};
  EXPECT_EQ(row, want);
}

TEST_F(RepositoryTest, StoresNulAndInvalidUtf8AsReplacementCharacters) {
  const std::string uuid = core::NewUuidV4();
  domain::ParsedMessage msg = Departure(uuid, "NUL");
  msg.Content = std::string("ZCZC A\0B\xff", 9) + "\nNNNN";
  msg.Originator = std::string("KS\0FO", 5);
  msg.OriginatorDateTime = "14\xc3";
  domain::DEP dep = std::get<domain::DEP>(msg.BodyData);
  dep.OtherInfo = std::string("RMK/\0X\xfe", 7);
  msg.BodyData = dep;

  core::Status st = repo_->InsertOne({}, msg);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  const std::vector<std::string> row = ReadRow(uuid);
  ASSERT_EQ(row.size(), 15u);
  const std::string r(kReplacement);
  EXPECT_EQ(row[9], "ZCZC A" + r + "B" + r + "\nNNNN");
  EXPECT_EQ(row[6], "KS" + r + "FO");
  EXPECT_EQ(row[7], "14" + r);
  EXPECT_EQ(nlohmann::json::parse(row[10]).at("other_info"),
            "RMK/" + r + "X" + r);

  const std::vector<nlohmann::json> warned =
      Entries("Stored text replaced invalid bytes");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].value("level", ""), "warn");
  EXPECT_EQ(warned[0].value("msg_id", ""), uuid);

  // A clean telegram stores as it is and warns of nothing.
  ASSERT_TRUE(repo_->InsertOne({}, Departure(core::NewUuidV4(), "CLEAN")));
  EXPECT_EQ(Entries("Stored text replaced invalid bytes").size(), 1u);
}

TEST_F(RepositoryTest, EmptyBatchTouchesNothing) {
  // A pool on a closed port, with nothing to open in the background: any
  // database access would fail.
  auto info = postgres::ParseConnString("postgres://u:p@127.0.0.1:1/db");
  ASSERT_TRUE(info.has_value());
  auto db = postgres::DB::Create(std::move(*info), {.min_conns = 0});
  ASSERT_TRUE(db.has_value());
  auto repo = postgres::ProvideRepository(**db, logger_);
  EXPECT_TRUE(repo->InsertBatch({}, {}));
  EXPECT_EQ((*db)->stats().total, 0);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(entries_.empty());
}

TEST_F(RepositoryTest, BatchWithABadRecordWritesNothing) {
  const std::string id = testsupport::UniqueName("BADBATCH");
  const std::vector<domain::ParsedMessage> msgs = {
      Departure(core::NewUuidV4(), id), Departure("not-a-uuid", id),
      Departure(core::NewUuidV4(), id)};
  core::Status st = repo_->InsertBatch({}, msgs);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "failed to map message 1 to DB row: invalid UUID: invalid UUID "
            "length: 10");
  EXPECT_EQ(CountRows("message_id = '" + id + "'"), 0);
}

TEST_F(RepositoryTest, BatchCopiesThreeRows) {
  const std::string id = testsupport::UniqueName("BATCH");
  std::vector<domain::ParsedMessage> msgs;
  for (int i = 0; i < 3; ++i) msgs.push_back(Departure(core::NewUuidV4(), id));
  msgs[2] = domain::ParsedMessage{};
  msgs[2].Uuid = core::NewUuidV4();
  msgs[2].MessageID = id;
  msgs[2].Content = std::string("RAW\0\xff", 5);

  core::Status st = repo_->InsertBatch({}, msgs);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(CountRows("message_id = '" + id + "'"), 3);

  const std::vector<std::string> first = ReadRow(msgs[0].Uuid);
  ASSERT_EQ(first.size(), 15u);
  EXPECT_EQ(first[5], " EGLLZPZX");
  EXPECT_EQ(first[9], msgs[0].Content);
  EXPECT_EQ(nlohmann::json::parse(first[10]).at("aircraft_id"), "TST123");
  EXPECT_EQ(first[11], "2024-08-14 06:29:24.123456");
  EXPECT_EQ(first[13], "0001-01-01 00:00:00.000000");
  EXPECT_EQ(first[14], "t");
  const std::vector<std::string> third = ReadRow(msgs[2].Uuid);
  ASSERT_EQ(third.size(), 15u);
  EXPECT_EQ(third[9],
            "RAW" + std::string(kReplacement) + std::string(kReplacement));
  EXPECT_EQ(third[10], "\\N");
  EXPECT_EQ(third[12], "0001-01-01 00:00:00.000000");
  EXPECT_EQ(third[14], "f");

  const std::vector<nlohmann::json> logged = Entries("Batch inserted messages");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].value("level", ""), "info");
  EXPECT_EQ(logged[0].value("count", -1), 3);
  EXPECT_EQ(logged[0].value("attempted", -1), 3);
}

TEST_F(RepositoryTest, BatchWithADuplicateFailsWhole) {
  const std::string id = testsupport::UniqueName("DUPBATCH");
  const std::string existing = core::NewUuidV4();
  ASSERT_TRUE(repo_->InsertOne({}, Departure(existing, "EXISTING")));
  const std::vector<domain::ParsedMessage> msgs = {
      Departure(core::NewUuidV4(), id), Departure(existing, id),
      Departure(core::NewUuidV4(), id)};
  core::Status st = repo_->InsertBatch({}, msgs);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with(
      "failed to batch insert messages: ERROR: duplicate key value violates "
      "unique constraint"))
      << st.error().Message();
  EXPECT_TRUE(st.error().Is(core::Code::kAlreadyExists));
  EXPECT_EQ(CountRows("message_id = '" + id + "'"), 0);
  EXPECT_TRUE(Entries("Batch inserted messages").empty());
}

// Databases made for one case each in a private cluster: another server
// encoding, and other types of the body_data column.
class PrivateDatabaseTest : public testsupport::PrivateClusterTest {
 protected:
  static std::string UrlOf(const std::string& db) {
    return "postgres://telegram:telegram@127.0.0.1:" +
           std::to_string(cluster_->port()) + "/" + db;
  }

  // Creates database `db` in `encoding` with the service's table, its
  // body_data column of type `body_type`.
  static void CreateDatabase(const std::string& db, const std::string& encoding,
                             const std::string& body_type) {
    ASSERT_TRUE(cluster_->Exec("CREATE DATABASE " + db + " ENCODING '" +
                               encoding +
                               "' LC_COLLATE 'C' LC_CTYPE 'C' "
                               "TEMPLATE template0"));
    std::ifstream in(testsupport::SourceDir() + "/db/schema.sql");
    const std::string schema((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    auto r = testsupport::ExecSql(
        UrlOf(db), schema +
                       "; ALTER TABLE aviation.telegrams ALTER COLUMN "
                       "body_data TYPE " +
                       body_type + " USING body_data::text::" + body_type);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // What `sql` returns on `db`, read as UTF-8.
  static std::string Query(const std::string& db, const std::string& sql) {
    auto r = testsupport::ExecSql(UrlOf(db) + "?client_encoding=UTF8", sql);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : "";
  }

  std::unique_ptr<postgres::Repository> RepositoryOn(const std::string& db) {
    config::Config cfg;
    cfg.Postgres.URL = UrlOf(db);
    cfg.Postgres.MaxConns = 2;
    cfg.Postgres.MinConns = 0;
    auto pool = postgres::ProvideDB(cfg);
    EXPECT_TRUE(pool.has_value()) << pool.error().Message();
    if (!pool) return nullptr;
    pools_.push_back(std::move(*pool));
    return postgres::ProvideRepository(*pools_.back(), logger_);
  }

  logging::Logger logger_{logging::LoggerOptions{
      .level = logging::Level::kWarn, .writer = [](std::string_view) {}}};
  std::vector<std::unique_ptr<postgres::DB>> pools_;
};

TEST_F(PrivateDatabaseTest, Latin1DatabaseStoresTextRightOrRefusesIt) {
  CreateDatabase("latin1", "LATIN1", "jsonb");
  // A connection string that asks for LATIN1 itself still talks UTF-8.
  auto repo = RepositoryOn("latin1?client_encoding=LATIN1");
  ASSERT_NE(repo, nullptr);
  struct Case {
    std::string name;
    std::string content;
    bool stored;
  };
  const Case cases[] = {
      {"latin-1 letters are converted", "caf\xc3\xa9 \xc3\xbc\xc3\x9f", true},
      {"a character latin-1 lacks is refused", "caf\xc3\xa9 \xe2\x82\xac",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = core::NewUuidV4();
    domain::ParsedMessage msg = Departure(uuid, "LATIN1");
    msg.Content = c.content;
    core::Status st = repo->InsertOne({}, msg);
    const std::string where =
        " FROM aviation.telegrams WHERE uuid = '" + uuid + "'";
    if (c.stored) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_EQ(Query("latin1", "SELECT content" + where), c.content);
      EXPECT_EQ(Query("latin1", "SELECT octet_length(content)" + where),
                std::to_string(c.content.size() - 3));
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(
          st.error().Message().starts_with("failed to insert message: "))
          << st.error().Message();
      EXPECT_NE(st.error().Message().find("22P05"), std::string::npos)
          << st.error().Message();
      EXPECT_EQ(Query("latin1", "SELECT count(*)" + where), "0");
    }
  }
}

TEST_F(PrivateDatabaseTest, BodyDataFitsJsonJsonbTextAndByteaColumns) {
  domain::ParsedMessage msg = Departure("", "COLUMN");
  domain::DEP dep = std::get<domain::DEP>(msg.BodyData);
  dep.OtherInfo = "RMK/TCAS";  // bytea's text input would read a backslash
  msg.BodyData = dep;
  const std::string compact =
      R"({"category":"DEP","aircraft_id":"TST123","departure_airport":"KSFO",)"
      R"("departure_time":"1225","destination":"KLAX",)"
      R"("estimated_elapsed_time":"","other_info":"RMK/TCAS"})";
  struct Case {
    std::string type;
    std::string read;  // the column as text
    std::string want;
  };
  const Case cases[] = {
      {"json", "body_data::text", compact},
      {"text", "body_data", compact},
      {"bytea", "convert_from(body_data, 'UTF8')", compact},
      // jsonb keeps its own order, but is queryable.
      {"jsonb", "body_data->>'aircraft_id'", "TST123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string db = "body_" + c.type;
    CreateDatabase(db, "UTF8", c.type);
    auto repo = RepositoryOn(db);
    ASSERT_NE(repo, nullptr);
    msg.Uuid = core::NewUuidV4();
    core::Status st = repo->InsertOne({}, msg);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(Query(db, "SELECT " + c.read +
                            " FROM aviation.telegrams WHERE uuid = '" +
                            msg.Uuid + "'"),
              c.want);
  }
}

}  // namespace
