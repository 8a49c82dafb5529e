// Proves that a test run reaches both of its servers: JetStream on the
// shared nats-server, and the telegram table on the shared database.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/support/servers.h"

namespace {

// ASSERT_* returns from the test at once, so the C handles sit in unique_ptrs whose deleters run
// on that path too.
struct ConnectionDeleter {
  void operator()(natsConnection* nc) const { natsConnection_Destroy(nc); }
};
struct JsDeleter {
  void operator()(jsCtx* js) const { jsCtx_Destroy(js); }
};
struct StreamInfoDeleter {
  void operator()(jsStreamInfo* si) const { jsStreamInfo_Destroy(si); }
};

TEST(Smoke, CreatesAndDeletesJetStreamStream) {
  natsConnection* raw_nc = nullptr;
  ASSERT_EQ(
      natsConnection_ConnectTo(&raw_nc, testsupport::SharedNatsUrl().c_str()),
      NATS_OK)
      << nats_GetLastError(nullptr);
  std::unique_ptr<natsConnection, ConnectionDeleter> nc(raw_nc);
  jsCtx* raw_js = nullptr;
  // js is declared after nc and so destroyed before it, while the connection it was made from
  // still exists.
  ASSERT_EQ(natsConnection_JetStream(&raw_js, nc.get(), nullptr), NATS_OK);
  std::unique_ptr<jsCtx, JsDeleter> js(raw_js);

  const std::string name = testsupport::UniqueName("SMOKE");
  const std::string subject = name + ".>";
  // The configuration only borrows these pointers, so name and subject must live until
  // js_AddStream has returned.
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig cfg;
  // Sets every field to its default, so it has to run before the assignments below.
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_MemoryStorage;

  jsStreamInfo* raw_si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  ASSERT_EQ(js_AddStream(&raw_si, js.get(), &cfg, nullptr, &jerr), NATS_OK)
      << nats_GetLastError(nullptr) << " (" << jerr << ")";
  std::unique_ptr<jsStreamInfo, StreamInfoDeleter> si(raw_si);
  EXPECT_EQ(std::string(si->Config->Name), name);

  jsPubAck* ack = nullptr;
  const std::string data = "ZCZC";
  // A name N gives the stream the subjects "N.>", which "N.raw" matches; without a matching stream
  // no acknowledgement would come and the publish would fail.
  ASSERT_EQ(js_Publish(&ack, js.get(), (name + ".raw").c_str(), data.data(),
                       static_cast<int>(data.size()), nullptr, &jerr),
            NATS_OK)
      << nats_GetLastError(nullptr);
  // The first message of a new stream gets sequence 1. EXPECT rather than ASSERT lets the test go
  // on to free ack and delete the stream.
  EXPECT_EQ(ack->Sequence, 1u);
  jsPubAck_Destroy(ack);

  ASSERT_EQ(js_DeleteStream(js.get(), name.c_str(), nullptr, &jerr), NATS_OK)
      << nats_GetLastError(nullptr);
  // si still owns the first info; clearing the raw pointer keeps the destroy below from freeing it
  // a second time when the lookup finds nothing.
  raw_si = nullptr;
  EXPECT_EQ(js_GetStreamInfo(&raw_si, js.get(), name.c_str(), nullptr, &jerr),
            NATS_NOT_FOUND);
  jsStreamInfo_Destroy(raw_si);
}

TEST(Smoke, TelegramTableHasItsColumnsInOrder) {
  const std::string& url = testsupport::SharedPostgresUrl();
  // The comparison holds for any number of rows, so leftovers of other tests don't matter; it
  // fails only when the table can't be read.
  auto count =
      testsupport::ExecSql(url, "SELECT count(*) >= 0 FROM aviation.telegrams");
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(*count, "t");

  // Sorting by position makes a moved column fail as surely as a renamed one. The result is
  // compared as text: tabs between fields, line feeds between rows, none at the end.
  auto columns = testsupport::ExecSql(url, R"(
      SELECT column_name, data_type, is_nullable
        FROM information_schema.columns
       WHERE table_schema = 'aviation' AND table_name = 'telegrams'
       ORDER BY ordinal_position)");
  ASSERT_TRUE(columns) << columns.error().Message();
  EXPECT_EQ(*columns,
            "uuid\tuuid\tNO\n"
            "message_id\ttext\tNO\n"
            "date_time\ttext\tNO\n"
            "priority_indicator\ttext\tNO\n"
            "primary_address\ttext\tNO\n"
            "secondary_addresses\ttext\tNO\n"
            "originator\ttext\tNO\n"
            "originator_date_time\ttext\tNO\n"
            "category\ttext\tNO\n"
            "content\ttext\tNO\n"
            "body_data\tjsonb\tYES\n"
            "received_at\ttimestamp with time zone\tNO\n"
            "parsed_at\ttimestamp with time zone\tNO\n"
            "dispatched_at\ttimestamp with time zone\tNO\n"
            "need_dispatch\tboolean\tNO");
}

TEST(Smoke, SchemaAppliesAgain) {
  std::ifstream in(testsupport::SourceDir() + "/db/schema.sql");
  std::stringstream schema;
  schema << in.rdbuf();
  // A file that didn't open leaves the buffer empty, and running an empty script would prove
  // nothing about the schema.
  ASSERT_FALSE(schema.str().empty());
  auto applied =
      testsupport::ExecSql(testsupport::SharedPostgresUrl(), schema.str());
  EXPECT_TRUE(applied) << applied.error().Message();
}

}  // namespace
