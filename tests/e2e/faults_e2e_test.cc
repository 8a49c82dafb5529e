// Faults injected into the road of the real telegram-processor binary as
// an adversary would: rows refused at random among batches, a row with an
// error every telegram could get, a read-only database, a dead-letter
// stream that goes missing, the raw stream deleted, an insert held on a
// lock. Every telegram must reach one fate, and none be held for ever.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nats/nats.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "internal/core/uuid.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/service_fixture.h"
#include "tests/support/servers.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The peer's JetStream context, for the faults the peer has no call for.
class FaultPeer : public NatsPeer {
 public:
  using NatsPeer::NatsPeer;
  // The consumer's ack floor (stream sequence), 0 when unknown.
  uint64_t AckFloor(const std::string& stream, const std::string& consumer) {
    jsConsumerInfo* ci = nullptr;
    if (js_GetConsumerInfo(&ci, js(), stream.c_str(), consumer.c_str(), nullptr,
                           nullptr) != NATS_OK) {
      return 0;
    }
    const uint64_t floor = ci->AckFloor.Stream;
    jsConsumerInfo_Destroy(ci);
    return floor;
  }
};

class FaultTest : public ServiceTest {
 protected:
  // Rows among those whose content starts with `tag`, and the ids of `ids`
  // that have one.
  std::set<std::string> StoredOf(const std::vector<std::string>& ids) {
    std::set<std::string> out;
    for (const auto& id : ids) {
      if (RowCount(id) == 1) out.insert(id);
    }
    return out;
  }
  std::set<std::string> DeadOf(FaultPeer& peer) {
    std::set<std::string> out;
    const uint64_t n = peer.StreamMessages(DeadStream());
    for (uint64_t seq = 1; seq <= n; ++seq) {
      natsMsg* m = peer.Get(DeadStream(), seq);
      if (m == nullptr) continue;
      out.insert(Header(m, "Nats-Msg-Id"));
      natsMsg_Destroy(m);
    }
    return out;
  }

  // Every 10th insert of a telegram of this test is refused, whichever it
  // is: a telegram refused once may go through on its next try, and a
  // batch statement fails as soon as one of its rows is refused. Telegram
  // 7, 57, 107, ... (numbered as PublishNumbered numbers them) is refused
  // on every try.
  void RefuseEveryTenthInsert(const std::string& tag) {
    const std::string fn = name_ + "_tenth";
    ASSERT_TRUE(
        pg_->Exec("CREATE SEQUENCE " + fn + "_seq; CREATE FUNCTION " + fn +
                  "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
                  "NEW.content LIKE 'ZCZC " +
                  tag +
                  " %' AND (split_part(NEW.content, ' ', 3)::int % 50 "
                  "= 7 OR nextval('" +
                  fn +
                  "_seq') % 10 = 0) THEN RAISE EXCEPTION 'refused'; END "
                  "IF; RETURN NEW; END $$; CREATE TRIGGER " +
                  fn +
                  " BEFORE INSERT ON aviation.telegrams FOR EACH ROW EXECUTE "
                  "FUNCTION " +
                  fn + "()")
            .has_value());
  }

  // Sends `n` telegrams, every tenth insert refused, and counts the fates:
  // each telegram is stored or dead-lettered (or dropped with its line),
  // exactly one of them, and the consumer keeps nothing outstanding.
  void CountFates(int n, bool dead_letter) {
    FaultPeer peer(nats_->Url());
    if (dead_letter) {
      WithDeadLetter(peer);
    } else {
      peer.CreateStream(ParsedStream(), ParsedSubject());
    }
    batch_size_ = 50;
    const std::string tag = "FATE" + name_;
    RefuseEveryTenthInsert(tag);
    const std::vector<std::string> ids = NewIds(n);
    peer.CreateStream(Stream(), RawSubject());
    PublishNumbered(peer, tag, ids);
    auto service = StartService();
    EXPECT_TRUE(peer.WaitDrained(Stream(), Consumer(), 90s))
        << service->Stderr().substr(0, 3000);
    ExpectCleanStop(*service);

    const std::set<std::string> stored = StoredOf(ids);
    const std::set<std::string> dead = DeadOf(peer);
    const std::string log = service->Stderr();
    int dropped = 0;
    for (size_t at = log.find("Message dropped after max deliveries");
         at != std::string::npos;
         at = log.find("Message dropped after max deliveries", at + 1)) {
      ++dropped;
    }
    std::cout << (mode_.empty() ? "sequential" : mode_) << ": " << ids.size()
              << " sent, " << stored.size() << " stored and published, "
              << dead.size() << " dead-lettered, " << dropped << " dropped\n";
    for (const auto& id : dead) EXPECT_EQ(stored.count(id), 0u) << id;
    // The telegrams refused on every try are among those given up.
    for (size_t i = 7; i < ids.size(); i += 50) {
      EXPECT_EQ(stored.count(ids[i]), 0u) << i;
      if (dead_letter) {
        EXPECT_EQ(dead.count(ids[i]), 1u) << i;
      }
    }
    EXPECT_GE(dead.size() + dropped, ids.size() / 50);
    EXPECT_EQ(stored.size() + dead.size() + dropped, ids.size())
        << "stored " << stored.size() << " dead " << dead.size() << " dropped "
        << dropped;
    EXPECT_EQ(peer.Outstanding(Stream(), Consumer()), 0);
    EXPECT_EQ(peer.StreamMessages(ParsedStream()), stored.size());
  }
};

TEST_F(FaultTest, SequentialRefusedRowsEachReachOneFate) {
  CountFates(400, /*dead_letter=*/true);
}

TEST_F(FaultTest, PipelinedRefusedRowsEachReachOneFate) {
  mode_ = "pipelined";
  CountFates(1500, /*dead_letter=*/true);
}

TEST_F(FaultTest, PipelinedRefusedRowsWithoutDeadLetterEachReachOneFate) {
  mode_ = "pipelined";
  CountFates(600, /*dead_letter=*/false);
}

// A statement time-out raised for one row while the database works for
// every other: the row is tried three times a delivery, then redelivered,
// and dead-lettered after its last delivery; the rest flows meanwhile.
TEST_F(FaultTest, TransientErrorOfOneRowIsDeadLetteredNotHeldForEver) {
  FaultPeer peer(nats_->Url());
  WithDeadLetter(peer);
  const std::string poison = core::NewUuidV4();
  const std::string fn = name_ + "_timeout";
  ASSERT_TRUE(pg_->Exec("CREATE FUNCTION " + fn +
                        "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
                        "NEW.uuid = '" +
                        poison +
                        "' THEN RAISE EXCEPTION 'too slow' USING ERRCODE = "
                        "'57014'; END IF; RETURN NEW; END $$; CREATE TRIGGER " +
                        fn +
                        " BEFORE INSERT ON aviation.telegrams FOR EACH ROW "
                        "EXECUTE FUNCTION " +
                        fn + "()")
                  .has_value());
  auto service = StartService();
  std::vector<std::string> ids = NewIds(20);
  ids[3] = poison;
  PublishNumbered(peer, "SLOWROW", ids);
  // The others are not kept behind it.
  EXPECT_TRUE(Eventually(
      [&] { return peer.StreamMessages(ParsedStream()) >= ids.size() - 1; },
      15s))
      << service->Stderr().substr(0, 3000);
  ASSERT_TRUE(
      Eventually([&] { return peer.StreamMessages(DeadStream()) >= 1; }, 60s))
      << service->Stderr().substr(0, 3000);
  EXPECT_EQ(DeadOf(peer), std::set<std::string>{poison});
  EXPECT_TRUE(peer.WaitDrained(Stream(), Consumer(), 10s));
  EXPECT_EQ(service->Stderr().find("Dependency unavailable"),
            std::string::npos);
  ExpectCleanStop(*service);
  AllowInserts(fn);
}

// The database refuses every write of this service for a while (25006, as
// a standby right after a failover does): the telegrams are held, none is
// dead-lettered, and all are stored once it is writable again.
TEST_F(FaultTest, ReadOnlyDatabaseHoldsEveryTelegramAndLosesNone) {
  FaultPeer peer(nats_->Url());
  WithDeadLetter(peer);
  // Only this test's service is refused, by its application name, and
  // only while the flag table holds a row: a statement trigger, so that
  // the service's canary (an insert of no row) is refused as well.
  const std::string app = name_ + "_app";
  const std::string fn = name_ + "_ro";
  pg_params_ = "?application_name=" + app;
  ASSERT_TRUE(
      pg_->Exec("CREATE TABLE " + fn + "_on (x int); INSERT INTO " + fn +
                "_on VALUES (1); CREATE FUNCTION " + fn +
                "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
                "current_setting('application_name') = '" +
                app + "' AND EXISTS (SELECT 1 FROM " + fn +
                "_on) THEN RAISE EXCEPTION 'cannot execute INSERT in a "
                "read-only transaction' USING ERRCODE = '25006'; END IF; "
                "RETURN NULL; END $$; CREATE TRIGGER " +
                fn +
                " BEFORE INSERT ON aviation.telegrams FOR EACH STATEMENT "
                "EXECUTE FUNCTION " +
                fn + "()")
          .has_value());
  auto service = StartService();
  const std::vector<std::string> ids = NewIds(40);
  PublishNumbered(peer, "READONLY", ids);
  // Longer than five deliveries' worth of redelivery delays.
  std::this_thread::sleep_for(20s);
  EXPECT_TRUE(StoredOf(ids).empty());
  EXPECT_EQ(peer.StreamMessages(DeadStream()), 0u);
  ASSERT_TRUE(pg_->Exec("DELETE FROM " + fn + "_on").has_value());
  EXPECT_TRUE(peer.WaitDrained(Stream(), Consumer(), 60s))
      << service->Stderr().substr(0, 3000);
  EXPECT_EQ(StoredOf(ids).size(), ids.size());
  EXPECT_EQ(peer.StreamMessages(DeadStream()), 0u);
  const std::string log = service->Stderr();
  EXPECT_NE(log.find("Dependency unavailable, holding message"),
            std::string::npos);
  EXPECT_NE(log.find("Dependency available again"), std::string::npos);
  ExpectCleanStop(*service);
  (void)pg_->Exec("DROP TRIGGER " + fn + " ON aviation.telegrams; DROP " +
                  "FUNCTION " + fn + "(); DROP TABLE " + fn + "_on");
}

// The dead-letter stream goes missing while the service runs: a telegram
// given up is held, not lost, and dead-lettered once the stream is back.
TEST_F(FaultTest, DeadLetterStreamMissingHoldsTheTelegramUntilItIsBack) {
  FaultPeer peer(nats_->Url());
  WithDeadLetter(peer);
  const std::string poison = core::NewUuidV4();
  const std::string fn = RefuseInsertOf(poison);
  auto service = StartService();
  ASSERT_TRUE(peer.DeleteStream(DeadStream()));
  peer.Publish(RawSubject(), "ZCZC DEADLESS", poison);
  ASSERT_TRUE(Eventually(
      [&] {
        return service->Stderr().find("failed to publish dead letter") !=
               std::string::npos;
      },
      40s))
      << service->Stderr().substr(0, 3000);
  EXPECT_EQ(peer.Outstanding(Stream(), Consumer()), 1);
  peer.CreateStream(DeadStream(), DeadSubject());
  ASSERT_TRUE(
      Eventually([&] { return peer.StreamMessages(DeadStream()) >= 1; }, 40s))
      << service->Stderr().substr(0, 3000);
  EXPECT_EQ(DeadOf(peer), std::set<std::string>{poison});
  EXPECT_TRUE(peer.WaitDrained(Stream(), Consumer(), 10s));
  ExpectCleanStop(*service);
  AllowInserts(fn);
}

// The raw stream is deleted under the running service: it is made again
// with the configured settings, and telegrams sent afterwards are stored.
TEST_F(FaultTest, DeletedRawStreamIsMadeAgain) {
  FaultPeer peer(nats_->Url());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  auto service = StartService();
  ASSERT_TRUE(peer.DeleteStream(Stream()));
  ASSERT_TRUE(Eventually(
      [&] {
        return service->Stderr().find("JetStream stream recreated") !=
               std::string::npos;
      },
      40s))
      << service->Stderr().substr(0, 3000);
  const std::string id = core::NewUuidV4();
  peer.Publish(RawSubject(), "ZCZC AFTER THE DELETE", id);
  EXPECT_TRUE(Eventually([&] { return RowCount(id) == 1; }, 20s))
      << service->Stderr().substr(0, 3000);
  ExpectCleanStop(*service);
}

// A finished telegram's acknowledgement leaves within about a second,
// while the next telegram's insert waits on a lock for much longer.
TEST_F(FaultTest, AcknowledgementLeavesWhileTheNextInsertWaits) {
  FaultPeer peer(nats_->Url());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  peer.CreateStream(Stream(), RawSubject());
  const std::vector<std::string> ids = NewIds(2);
  auto held = HoldRow(ids[1], "ZCZC HELD");
  peer.Publish(RawSubject(), "ZCZC FIRST", ids[0]);
  peer.Publish(RawSubject(), "ZCZC SECOND", ids[1]);
  auto service = StartService();
  ASSERT_TRUE(Eventually([&] { return RowCount(ids[0]) == 1; }, 10s));
  // The second insert now waits on the lock; the first telegram's
  // acknowledgement must not wait with it.
  EXPECT_TRUE(
      Eventually([&] { return peer.AckFloor(Stream(), Consumer()) >= 1; }, 3s))
      << service->Stderr().substr(0, 3000);
  PQclear(PQexec(held.get(), "ROLLBACK"));
  EXPECT_TRUE(peer.WaitDrained(Stream(), Consumer(), 20s));
  EXPECT_EQ(RowCount(ids[1]), 1);
  ExpectCleanStop(*service);
}

// Two instances start at the same moment on a consumer neither finds: one
// creates it, the other meets it made, and both work with its real ack
// wait (an in-progress report every few seconds, not every millisecond).
TEST_F(FaultTest, TwoInstancesStartingAtOnceShareTheConsumer) {
  FaultPeer peer(nats_->Url());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  peer.CreateStream(Stream(), RawSubject());
  const std::vector<std::string> ids = NewIds(200);
  PublishNumbered(peer, "TWICE", ids);
  WriteConfig(nats_->Url(), pg_->Url());
  auto a = Run({"listen"});
  auto b = Run({"listen"});
  for (auto* p : {a.get(), b.get()}) {
    EXPECT_TRUE(p->WaitForStderr("Started consuming messages", 20s))
        << p->Stderr();
  }
  EXPECT_TRUE(peer.WaitDrained(Stream(), Consumer(), 30s));
  EXPECT_EQ(StoredOf(ids).size(), ids.size());
  EXPECT_EQ(peer.StreamMessages(ParsedStream()), ids.size());
  ExpectCleanStop(*a);
  ExpectCleanStop(*b);
}

// The server the service is on keeps the connection up but answers no
// JetStream request (frozen here; cut off from its cluster in the field):
// the service moves to the next server of nats.url and consumes there.
TEST_F(FaultTest, ServerGivingNoJetStreamAnswerIsLeftForAnother) {
  auto a = testsupport::NatsServer::Start();
  auto b = testsupport::NatsServer::Start();
  ASSERT_TRUE(a.has_value() && b.has_value());
  std::unique_ptr<testsupport::NatsServer> servers[] = {std::move(*a),
                                                        std::move(*b)};
  FaultPeer peer_a(servers[0]->Url()), peer_b(servers[1]->Url());
  peer_a.CreateStream(ParsedStream(), ParsedSubject());
  peer_b.CreateStream(ParsedStream(), ParsedSubject());
  WriteConfig(servers[0]->Url() + "," + servers[1]->Url(), pg_->Url());
  auto service = Run({"listen"});
  ASSERT_TRUE(service->WaitForStderr("Started consuming messages", 20s))
      << service->Stderr();
  // The raw stream is made on the server the service connected to.
  const int on = peer_a.Outstanding(Stream(), Consumer()) >= 0 ? 0 : 1;
  FaultPeer& other = on == 0 ? peer_b : peer_a;
  ASSERT_EQ(::kill(servers[on]->pid(), SIGSTOP), 0);
  const bool moved = service->WaitForStderr(
      "JetStream not answering, moving to another server", 60s);
  const std::string id = core::NewUuidV4();
  bool stored = false;
  if (moved) {
    // Once there, the service makes its stream and consumer again.
    EXPECT_TRUE(service->WaitForStderr("JetStream consumer recreated", 40s))
        << service->Stderr().substr(0, 3000);
    other.Publish(RawSubject(), "ZCZC ON THE OTHER SERVER", id);
    stored = Eventually([&] { return RowCount(id) == 1; }, 20s);
  }
  ::kill(servers[on]->pid(), SIGCONT);
  EXPECT_TRUE(moved) << service->Stderr().substr(0, 3000);
  EXPECT_TRUE(stored) << service->Stderr().substr(0, 3000);
  ExpectCleanStop(*service);
}

}  // namespace
}  // namespace e2e
