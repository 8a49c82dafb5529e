// The service as its users run it: the real telegram-processor binary
// against a real nats-server and a real PostgreSQL cluster.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/uuid.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/service_fixture.h"
#include "tests/e2e/service_process.h"
#include "tests/support/samples.h"
#include "tests/support/servers.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A listener that only tells whether anybody connected: it stands in for
// a NATS server that must never be reached.
class ConnectionWitness : public LoopbackListener {
 public:
  bool SomebodyConnected() { return Accept(std::chrono::milliseconds(0)); }
};

// A database that hangs every connect.
using SilentServer = LoopbackListener;

// A port on which nothing listens.
int UnusedPort() {
  ConnectionWitness w;
  return w.port();
}

TEST_F(ServiceTest, EveryTelegramIsStoredPublishedAndAcknowledgedOnce) {
  NatsPeer peer(nats_->Url());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  auto service = StartService();

  using Sample = testsupport::Example;  // category empty: not parsed
  const auto& samples = testsupport::kExamples;
  std::map<std::string, const Sample*> by_id;
  for (const auto& s : samples) {
    const std::string id = core::NewUuidV4();
    by_id[id] = &s;
    peer.Publish(RawSubject(), testsupport::ExampleTelegram(s.file), id);
  }

  ASSERT_TRUE(
      Eventually([&] { return peer.StreamMessages(ParsedStream()) >= 6; }, 20s))
      << service->Stderr();
  EXPECT_TRUE(peer.WaitDrained(Stream(), Consumer(), 10s));

  std::set<std::string> seen;
  for (const std::string& payload : peer.ReadAll(ParsedStream())) {
    const auto rec = nlohmann::json::parse(payload);
    const std::string id = rec["uuid"];
    ASSERT_EQ(by_id.count(id), 1u) << "unknown uuid " << id;
    EXPECT_TRUE(seen.insert(id).second) << "published twice: " << id;
    const Sample& s = *by_id[id];
    SCOPED_TRACE(s.file);
    EXPECT_EQ(rec["parsed"], *s.category != '\0');
    EXPECT_EQ(rec.value("category", ""), s.category);
    EXPECT_EQ(rec["content"], testsupport::ExampleTelegram(s.file));
    EXPECT_EQ(RowCount(id), 1);
  }
  EXPECT_EQ(seen.size(), 6u);
  auto stored = pg_->Exec(
      "SELECT category, body_data IS NULL FROM aviation.telegrams WHERE uuid "
      "IN ('" +
      [&] {
        std::string ids;
        for (const auto& [id, s] : by_id)
          ids += (ids.empty() ? "" : "','") + id;
        return ids;
      }() +
      "') ORDER BY category");
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(*stored, "\tt\nARR\tf\nCNL\tf\nDEP\tf\nDLA\tf\nFPL\tf");

  ExpectCleanStop(*service);
}

// With parser.profile = "icao" the service reads the messages real senders
// write, a modification and a message without heading among them; an
// unknown profile stops the start.
TEST_F(ServiceTest, IcaoProfileReadsRealWorldForms) {
  WriteConfig(nats_->Url(), pg_->Url());
  {
    auto bad = std::make_unique<ChildProcess>(
        BuildDir() + "/telegram-processor", std::vector<std::string>{"listen"},
        cwd_,
        std::vector<std::string>{"APP_ENV=e2e", "TELE_MODE=test",
                                 "ORVELT_PARSER_PROFILE=exact"});
    EXPECT_EQ(bad->Wait(10s), 1);
    EXPECT_EQ(bad->Stdout(),
              "Error running application: failed to initialize app: config "
              "validation failed: parser.profile must be \"strict\" or "
              "\"icao\"\n");
  }
  NatsPeer peer(nats_->Url());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  {
    std::ofstream f(cwd_ + "/configs/config.e2e.toml", std::ios::app);
    f << "\n[parser]\nprofile = \"icao\"\n";
  }
  auto service = Run({"listen"});
  ASSERT_TRUE(service->WaitForStderr("Started consuming messages", 20s))
      << service->Stdout() << service->Stderr();

  struct Sample {
    std::string raw;
    const char* category;
    const char* comments;  // empty: parsed
  };
  const Sample samples[] = {
      {testsupport::ExampleTelegram("fpl.tlg"), "FPL", ""},
      {"ZCZC QXA201 201000\r\r\nFF KJFKZQZX\r\r\n201000 EGLLZPZX\r\r\n"
       "(CHGA/B016A/B014-BAW123-EGLL1400-KJFK-DOF/261220-9/B77W/H"
       "-13/EGLL1430)\r\r\n\n\nNNNN\r\r\n",
       "CHG", ""},
      {"(DEP-12XY123-EGLL-KJFK-0)", "DEP", ""},
      {"(EST-BAW123-EGLL-CPT/1205F310-KJFK)", "EST",
       "no record for message type EST"},
  };
  std::map<std::string, const Sample*> by_id;
  for (const auto& s : samples) {
    const std::string id = core::NewUuidV4();
    by_id[id] = &s;
    peer.Publish(RawSubject(), s.raw, id);
  }
  ASSERT_TRUE(
      Eventually([&] { return peer.StreamMessages(ParsedStream()) >= 4; }, 20s))
      << service->Stderr();
  for (const std::string& payload : peer.ReadAll(ParsedStream())) {
    const auto rec = nlohmann::json::parse(payload);
    const std::string id = rec["uuid"];
    ASSERT_EQ(by_id.count(id), 1u) << "unknown uuid " << id;
    const Sample& s = *by_id[id];
    SCOPED_TRACE(s.category);
    EXPECT_EQ(rec["parsed"], *s.comments == '\0');
    EXPECT_EQ(rec["category"], s.category);
    EXPECT_EQ(rec.value("comments", ""), s.comments);
    EXPECT_EQ(rec["content"], s.raw);
    EXPECT_EQ(RowCount(id), 1);
    if (std::string(s.category) == "CHG") {
      EXPECT_EQ(rec["messageId"], "QXA201");
      EXPECT_EQ(rec["bodyData"]["amendments"].size(), 2u);
      auto stored = pg_->Exec(
          "SELECT body_data->'amendments'->1->>'value' || ' ' || "
          "(body_data->>'message_number') FROM aviation.telegrams WHERE uuid "
          "= '" +
          id + "'");
      ASSERT_TRUE(stored.has_value()) << stored.error().Message();
      EXPECT_EQ(*stored, "EGLL1430 A/B016");
    }
  }
  ExpectCleanStop(*service);
}

TEST_F(ServiceTest, SignalsPrintTheirLineAndExitZero) {
  const struct {
    int sig;
    const char* line;
  } cases[] = {
      {SIGTERM, "Received signal: terminated, shutting down...\n"},
      {SIGINT, "Received signal: interrupt, shutting down...\n"},
  };
  NatsPeer(nats_->Url()).CreateStream(ParsedStream(), ParsedSubject());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto service = StartService();
    service->Signal(c.sig);
    EXPECT_EQ(service->Wait(10s), 0);
    EXPECT_EQ(service->Stdout(), c.line);
  }
}

TEST_F(ServiceTest, SignalDuringAHangingStartExitsZeroAtOnce) {
  const struct {
    int sig;
    const char* line;
  } cases[] = {
      {SIGTERM, "Received signal: terminated, shutting down...\n"},
      {SIGINT, "Received signal: interrupt, shutting down...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SilentServer db;
    ConnectionWitness witness;
    WriteConfig("nats://127.0.0.1:" + std::to_string(witness.port()),
                "postgres://telegram:s3cr3t@127.0.0.1:" +
                    std::to_string(db.port()) + "/telegrams");
    auto service = Run({"listen"});
    // The service is inside its database connect, which has no time-out.
    ASSERT_TRUE(db.Accept(10s)) << service->Stdout() << service->Stderr();
    service->Signal(c.sig);
    EXPECT_EQ(service->Wait(1s), 0) << service->Stdout();
    EXPECT_EQ(service->Stdout(), c.line);
    EXPECT_FALSE(witness.SomebodyConnected());
  }
}

TEST_F(ServiceTest, StartupFailuresPrintTheirLineAndExitOne) {
  ConnectionWitness witness;
  const std::string witness_url =
      "nats://127.0.0.1:" + std::to_string(witness.port());
  const std::string dead_pg =
      "postgres://telegram:s3cr3t@127.0.0.1:" + std::to_string(UnusedPort()) +
      "/telegrams?connect_timeout=2";
  const struct {
    const char* name;
    std::string nats_url;
    std::string pg_url;
    std::string want_prefix;
    bool exact;
  } cases[] = {
      {"no postgres.url", witness_url, "",
       "Error running application: failed to initialize app: config "
       "validation failed: postgres.url is required\n",
       true},
      {"unreachable database", witness_url, dead_pg,
       "Error running application: failed to initialize app: failed to ping "
       "database: ",
       false},
      {"NATS server down", "nats://127.0.0.1:" + std::to_string(UnusedPort()),
       pg_->Url(),
       "Error running application: failed to initialize app: failed to "
       "create stream: ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.nats_url, c.pg_url);
    auto service = Run({"listen"});
    EXPECT_EQ(service->Wait(30s), 1);
    const std::string out = service->Stdout();
    if (c.exact) {
      EXPECT_EQ(out, c.want_prefix);
    } else {
      EXPECT_EQ(out.rfind(c.want_prefix, 0), 0u) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << "password shown";
    EXPECT_FALSE(witness.SomebodyConnected())
        << "NATS reached before the database";
  }
}

TEST_F(ServiceTest, HelpWithAndWithoutListen) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{},
       {"telegram message process", "listen", "Listen to nats messages",
        "setup", "--version"}},
      {{"--help"}, {"telegram message process", "listen", "setup"}},
      {{"help"}, {"telegram message process", "listen", "setup"}},
      {{"setup", "--help"},
       {"migrations", "--replicas", "--output-stream", "--dead-letter-stream"}},
      {{"help", "setup"}, {"migrations", "--replicas"}},
      {{"--version"},
       {"telegram-processor ", "\nrevision: ", "\nlibnats: ", "\nlibpq: "}},
      {{"listen", "--help"},
       {"Listen to nats messages", "--nats", "-n", "NATS_SERVER", "--topic",
        "-t", "NATS_SUBJECT", "Nats server address",
        "Nats topic to listen to"}},
      {{"help", "listen"}, {"Listen to nats messages", "--nats", "--topic"}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto p = Run(c.args);
    EXPECT_EQ(p->Wait(10s), 0);
    const std::string out = p->Stdout();
    for (const auto& w : c.want) {
      EXPECT_NE(out.find(w), std::string::npos) << w << " missing in\n" << out;
    }
  }
}

TEST_F(ServiceTest, DatabaseRestartWhileTelegramsFlowLosesNone) {
  NatsPeer peer(nats_->Url());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  auto service = StartService();
  const std::string telegram = testsupport::ExampleTelegram("dep.tlg");

  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    if (i == 15) {
      ASSERT_TRUE(pg_->Stop().has_value());
    }
    if (i == 25) {
      ASSERT_TRUE(pg_->StartAgain().has_value());
    }
    ids.push_back(core::NewUuidV4());
    peer.Publish(RawSubject(), telegram, ids.back());
    std::this_thread::sleep_for(100ms);
  }

  ASSERT_TRUE(Eventually(
      [&] { return peer.StreamMessages(ParsedStream()) >= ids.size(); }, 40s))
      << service->Stderr();
  EXPECT_TRUE(peer.WaitDrained(Stream(), Consumer(), 10s));
  for (const auto& id : ids) EXPECT_EQ(RowCount(id), 1) << id;
  EXPECT_EQ(service->Stderr().find("Message dropped after max deliveries"),
            std::string::npos);
  ExpectCleanStop(*service);
}

TEST_F(ServiceTest, TelegramTheDatabaseAlwaysRefusesIsDeadLettered) {
  NatsPeer peer(nats_->Url());
  WithDeadLetter(peer);
  const std::string poison = core::NewUuidV4();
  const std::string fn = RefuseInsertOf(poison);
  auto service = StartService();
  const std::string before = core::NewUuidV4();
  const std::string after = core::NewUuidV4();
  const std::string raw = "ZCZC POISON\r\n\x01 raw bytes kept";
  peer.Publish(RawSubject(), "ZCZC BEFORE", before);
  peer.Publish(RawSubject(), raw, poison);
  peer.Publish(RawSubject(), "ZCZC AFTER", after);

  // Five deliveries, 1 + 2 + 4 + 8 s apart.
  ASSERT_TRUE(
      Eventually([&] { return peer.StreamMessages(DeadStream()) >= 1; }, 30s))
      << service->Stderr();
  EXPECT_TRUE(peer.WaitDrained(Stream(), Consumer(), 10s));
  AllowInserts(fn);
  EXPECT_EQ(RowCount(before), 1);
  EXPECT_EQ(RowCount(after), 1);
  EXPECT_EQ(RowCount(poison), 0);

  natsMsg* m = peer.Get(DeadStream(), 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(natsMsg_GetData(m), natsMsg_GetDataLength(m)), raw);
  EXPECT_EQ(Header(m, "Nats-Msg-Id"), poison);
  EXPECT_NE(Header(m, "Telegram-Error").find("refused for the test"),
            std::string::npos)
      << Header(m, "Telegram-Error");
  EXPECT_EQ(Header(m, "Telegram-Stream-Seq"), "2");
  EXPECT_EQ(Header(m, "Telegram-Deliveries"), "5");
  EXPECT_EQ(Header(m, "Telegram-Subject"), RawSubject());
  natsMsg_Destroy(m);
  EXPECT_EQ(peer.StreamMessages(DeadStream()), 1u);

  const std::string log = service->Stderr();
  EXPECT_NE(log.find("\"msg\":\"Message dead-lettered\""), std::string::npos);
  EXPECT_EQ(log.find("Message dropped after max deliveries"),
            std::string::npos);
  ExpectCleanStop(*service);
}

// No retry mends these: they are dead-lettered on their first delivery.
TEST_F(ServiceTest, TelegramsNoRetryMendsAreDeadLetteredAtOnce) {
  NatsPeer peer(nats_->Url());
  WithDeadLetter(peer);
  // Control characters take six bytes each in the record's JSON, which
  // then exceeds the server's maximum payload of 1 MB.
  const std::string huge = "ZCZC HUGE\n" + std::string(200 * 1024, '\x01');
  const std::string huge_id = core::NewUuidV4();
  // An identifier another telegram already holds in the store.
  const std::string reused_id = core::NewUuidV4();
  ASSERT_TRUE(pg_->Exec("INSERT INTO aviation.telegrams (uuid, content, "
                        "received_at, parsed_at, dispatched_at) VALUES ('" +
                        reused_id + "', 'ZCZC FIRST', now(), now(), now())")
                  .has_value());
  auto service = StartService();
  peer.Publish(RawSubject(), huge, huge_id);
  peer.Publish(RawSubject(), "ZCZC SECOND", reused_id);

  ASSERT_TRUE(
      Eventually([&] { return peer.StreamMessages(DeadStream()) >= 2; }, 20s))
      << service->Stderr();
  EXPECT_TRUE(peer.WaitDrained(Stream(), Consumer(), 10s));
  EXPECT_EQ(peer.StreamMessages(ParsedStream()), 0u);
  EXPECT_EQ(RowCount(huge_id), 1);
  auto content =
      pg_->Exec("SELECT content FROM aviation.telegrams WHERE uuid = '" +
                reused_id + "'");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, "ZCZC FIRST");

  const struct {
    uint64_t seq;
    std::string id, payload;
  } want[] = {{1, huge_id, huge}, {2, reused_id, "ZCZC SECOND"}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.id);
    natsMsg* m = peer.Get(DeadStream(), w.seq);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(natsMsg_GetData(m), natsMsg_GetDataLength(m)),
              w.payload);
    EXPECT_EQ(Header(m, "Nats-Msg-Id"), w.id);
    EXPECT_EQ(Header(m, "Telegram-Deliveries"), "1");
    natsMsg_Destroy(m);
  }
  const std::string log = service->Stderr();
  EXPECT_NE(
      log.find("\"msg\":\"Identifier already stored with other content\""),
      std::string::npos);
  ExpectCleanStop(*service);
}

// A stop hands the fetched messages not yet begun back to the server, so a
// restarted service takes them at once instead of after the ack wait.
TEST_F(ServiceTest, StopHandsTheFetchedBatchBack) {
  NatsPeer peer(nats_->Url());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  const std::vector<std::string> ids = NewIds(10);
  // A transaction of the test holds the first telegram's row, so the
  // service's insert of it waits while the batch is in hand.
  auto blocker = HoldRow(ids[0], "ZCZC HANDBACK 0");
  ASSERT_EQ(PQstatus(blocker.get()), CONNECTION_OK);
  auto service = StartService();
  PublishNumbered(peer, "HANDBACK", ids);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(RowCount(ids[1]), 0);
  ExpectCleanStop(*service);
  EXPECT_NE(
      service->Stdout().find("Received signal: terminated, shutting down...\n"),
      std::string::npos);
  PQclear(PQexec(blocker.get(), "COMMIT"));

  const auto restarted = std::chrono::steady_clock::now();
  auto again = StartService();
  ASSERT_TRUE(Eventually(
      [&] { return peer.StreamMessages(ParsedStream()) >= ids.size(); }, 20s))
      << again->Stderr();
  const auto took = std::chrono::steady_clock::now() - restarted;
  std::printf(
      "batch processed %lld ms after the restart\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Far below the ack wait of 30 s.
  EXPECT_LT(took, 5s);
  for (const auto& id : ids) EXPECT_EQ(RowCount(id), 1) << id;
  ExpectCleanStop(*again);
}

// The pipelined mode: every telegram of the samples and of a generated
// flow stored once and published once, in fetch order, nothing left
// pending.
TEST_F(ServiceTest, PipelinedModeStoresAndPublishesEveryTelegramOnceInOrder) {
  NatsPeer peer(nats_->Url());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  mode_ = "pipelined";
  batch_size_ = 50;
  auto service = StartService();
  EXPECT_NE(service->Stderr().find("\"msg\":\"Processing mode\""),
            std::string::npos);
  EXPECT_NE(service->Stderr().find("\"mode\":\"pipelined\""),
            std::string::npos);

  std::vector<std::string> ids;
  std::vector<std::string> payloads;
  for (const char* file : {"fpl.tlg", "dep.tlg", "arr.tlg", "dla.tlg",
                           "cnl.tlg", "not-a-telegram.txt"}) {
    payloads.push_back(testsupport::ExampleTelegram(file));
  }
  const std::string dep = testsupport::ExampleTelegram("dep.tlg");
  for (int i = 0; i < 3000; ++i) {
    payloads.push_back(i % 3 == 0 ? "ZCZC GENERATED " + std::to_string(i)
                                  : dep + "\n" + std::to_string(i));
  }
  for (const std::string& p : payloads) {
    ids.push_back(core::NewUuidV4());
    peer.Publish(RawSubject(), p, ids.back());
  }

  ASSERT_TRUE(Eventually(
      [&] { return peer.StreamMessages(ParsedStream()) >= ids.size(); }, 60s))
      << service->Stderr().substr(0, 4000);
  EXPECT_TRUE(peer.WaitDrained(Stream(), Consumer(), 10s));
  std::vector<std::string> order;
  for (const std::string& payload : peer.ReadAll(ParsedStream())) {
    order.push_back(nlohmann::json::parse(payload)["uuid"]);
  }
  EXPECT_EQ(order, ids);
  const std::string list = SqlList(ids);
  auto rows = pg_->Exec(
      "SELECT count(*), count(DISTINCT uuid) FROM aviation.telegrams WHERE "
      "uuid IN (" +
      list + ")");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  EXPECT_EQ(*rows,
            std::to_string(ids.size()) + "\t" + std::to_string(ids.size()));
  const std::string log = service->Stderr();
  size_t parsed_lines = 0;
  for (size_t at = log.find("Message parsed successfully");
       at != std::string::npos;
       at = log.find("Message parsed successfully", at + 1)) {
    ++parsed_lines;
  }
  EXPECT_GT(parsed_lines, 0u);
  ExpectCleanStop(*service);
}

// A row the database refuses, inside a batch: the others of the batch are
// stored and published, the refused one alone is dead-lettered after its
// deliveries.
TEST_F(ServiceTest, PipelinedPoisonRowCostsOnlyItself) {
  NatsPeer peer(nats_->Url());
  WithDeadLetter(peer);
  const std::string poison = core::NewUuidV4();
  const std::string fn = RefuseInsertOf(poison);
  mode_ = "pipelined";
  std::vector<std::string> ids = NewIds(20);
  ids[7] = poison;
  // Started after the flow is in the stream, so the poison is fetched in
  // a full batch.
  peer.CreateStream(Stream(), RawSubject());
  PublishNumbered(peer, "BATCH", ids);
  auto service = StartService();

  ASSERT_TRUE(
      Eventually([&] { return peer.StreamMessages(DeadStream()) >= 1; }, 30s))
      << service->Stderr();
  EXPECT_TRUE(peer.WaitDrained(Stream(), Consumer(), 10s));
  AllowInserts(fn);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(RowCount(id), id == poison ? 0 : 1);
  }
  EXPECT_EQ(peer.StreamMessages(ParsedStream()), ids.size() - 1);
  EXPECT_EQ(peer.StreamMessages(DeadStream()), 1u);
  natsMsg* m = peer.Get(DeadStream(), 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Header(m, "Nats-Msg-Id"), poison);
  EXPECT_EQ(Header(m, "Telegram-Deliveries"), "5");
  natsMsg_Destroy(m);
  EXPECT_NE(service->Stderr().find("Batch not stored"), std::string::npos);
  ExpectCleanStop(*service);
}

// Several batches are in flight at once; one of them holds a row the
// database refuses. Its other telegrams take the single path, and the
// later batches, stored meanwhile, wait for them: every other record is
// published once, in fetch order.
TEST_F(ServiceTest, PipelinedPoisonRowAmongBatchesInFlightKeepsFetchOrder) {
  NatsPeer peer(nats_->Url());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  const std::string poison = core::NewUuidV4();
  const std::string fn = RefuseInsertOf(poison);
  if (HasFailure()) return;
  mode_ = "pipelined";
  batch_size_ = 50;
  std::vector<std::string> ids = NewIds(1000);
  ids[130] = poison;
  // In the stream before the start, so that the first batches are full and
  // in flight together.
  peer.CreateStream(Stream(), RawSubject());
  PublishNumbered(peer, "WINDOW", ids);
  auto service = StartService();

  ASSERT_TRUE(Eventually(
      [&] { return peer.StreamMessages(ParsedStream()) >= ids.size() - 1; },
      30s))
      << service->Stderr().substr(0, 4000);
  ExpectCleanStop(*service);
  AllowInserts(fn);

  std::vector<std::string> want = ids;
  want.erase(want.begin() + 130);
  std::vector<std::string> order;
  for (const std::string& payload : peer.ReadAll(ParsedStream())) {
    order.push_back(nlohmann::json::parse(payload)["uuid"]);
  }
  EXPECT_EQ(order, want);
  EXPECT_EQ(RowCount(poison), 0);
  std::string list;
  for (const auto& id : want) list += (list.empty() ? "'" : ",'") + id + "'";
  auto rows = pg_->Exec(
      "SELECT count(DISTINCT uuid) FROM aviation.telegrams WHERE uuid IN (" +
      list + ")");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  EXPECT_EQ(*rows, std::to_string(want.size()));
  EXPECT_NE(service->Stderr().find("Batch not stored"), std::string::npos);
}

// The first batch's store waits on a row a transaction of the test holds;
// the later batches in flight are stored meanwhile but not published ahead
// of it. A stop hands every fetched message back, so a restarted service
// takes them all at once, and each telegram is stored and published once.
TEST_F(ServiceTest, PipelinedStopHandsBackEveryBatchInFlight) {
  NatsPeer peer(nats_->Url());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  mode_ = "pipelined";
  batch_size_ = 50;
  const std::vector<std::string> ids = NewIds(300);
  auto blocker = HoldRow(ids[0], "ZCZC INFLIGHT 0");
  ASSERT_EQ(PQstatus(blocker.get()), CONNECTION_OK);
  peer.CreateStream(Stream(), RawSubject());
  PublishNumbered(peer, "INFLIGHT", ids);
  auto service = StartService();
  // The last batch is stored on a connection of its own while the first
  // one waits.
  ASSERT_TRUE(Eventually([&] { return RowCount(ids.back()) == 1; }, 10s))
      << service->Stderr().substr(0, 4000);
  EXPECT_EQ(RowCount(ids[1]), 0);
  EXPECT_EQ(peer.StreamMessages(ParsedStream()), 0u);
  ExpectCleanStop(*service);
  PQclear(PQexec(blocker.get(), "COMMIT"));

  const auto restarted = std::chrono::steady_clock::now();
  auto again = StartService();
  ASSERT_TRUE(Eventually(
      [&] { return peer.StreamMessages(ParsedStream()) >= ids.size(); }, 20s))
      << again->Stderr().substr(0, 4000);
  // Far below the ack wait of 30 s: nothing waited for a redelivery.
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, 5s);
  EXPECT_TRUE(Eventually(
      [&] { return peer.Outstanding(Stream(), Consumer()) == 0; }, 10s));
  std::set<std::string> published;
  for (const std::string& payload : peer.ReadAll(ParsedStream())) {
    EXPECT_TRUE(
        published.insert(nlohmann::json::parse(payload)["uuid"]).second);
  }
  EXPECT_EQ(published, std::set<std::string>(ids.begin(), ids.end()));
  for (const auto& id : ids) EXPECT_EQ(RowCount(id), 1) << id;
  ExpectCleanStop(*again);
}

TEST_F(ServiceTest, PipelinedDatabaseRestartLosesNone) {
  NatsPeer peer(nats_->Url());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  mode_ = "pipelined";
  auto service = StartService();
  const std::string telegram = testsupport::ExampleTelegram("dep.tlg");

  std::vector<std::string> ids;
  for (int i = 0; i < 400; ++i) {
    if (i == 150) {
      ASSERT_TRUE(pg_->Stop().has_value());
    }
    if (i == 250) {
      ASSERT_TRUE(pg_->StartAgain().has_value());
    }
    ids.push_back(core::NewUuidV4());
    peer.Publish(RawSubject(), telegram + "\n" + std::to_string(i), ids.back());
    std::this_thread::sleep_for(10ms);
  }

  ASSERT_TRUE(Eventually(
      [&] { return peer.StreamMessages(ParsedStream()) >= ids.size(); }, 40s))
      << service->Stderr();
  EXPECT_TRUE(peer.WaitDrained(Stream(), Consumer(), 10s));
  for (const auto& id : ids) EXPECT_EQ(RowCount(id), 1) << id;
  EXPECT_EQ(peer.StreamMessages(ParsedStream()), ids.size());
  EXPECT_EQ(service->Stderr().find("Message dropped after max deliveries"),
            std::string::npos);
  ExpectCleanStop(*service);
}

TEST_F(ServiceTest, TwoPipelinedInstancesStoreEachTelegramOnce) {
  NatsPeer peer(nats_->Url());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  mode_ = "pipelined";
  batch_size_ = 50;
  auto first = StartService();
  auto second = Run({"listen"});
  ASSERT_TRUE(second->WaitForStderr("Started consuming messages", 20s))
      << second->Stderr();

  const std::vector<std::string> ids = NewIds(2000);
  PublishNumbered(peer, "TWO", ids);
  ASSERT_TRUE(Eventually(
      [&] { return peer.StreamMessages(ParsedStream()) >= ids.size(); }, 60s))
      << first->Stderr() << second->Stderr();
  EXPECT_TRUE(peer.WaitDrained(Stream(), Consumer(), 10s));
  const std::string list = SqlList(ids);
  auto rows = pg_->Exec(
      "SELECT count(*), count(DISTINCT uuid) FROM aviation.telegrams WHERE "
      "uuid IN (" +
      list + ")");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  EXPECT_EQ(*rows, "2000\t2000");
  EXPECT_EQ(peer.StreamMessages(ParsedStream()), ids.size());
  // Both took a share.
  EXPECT_NE(first->Stderr().find("Message not parsed"), std::string::npos);
  EXPECT_NE(second->Stderr().find("Message not parsed"), std::string::npos);
  first->Signal(SIGTERM);
  second->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(10s), 0);
  EXPECT_EQ(second->Wait(10s), 0);
}

}  // namespace
}  // namespace e2e
