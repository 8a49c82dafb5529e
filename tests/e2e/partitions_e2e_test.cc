// Partitions past one durable consumer, as docs/several-machines.md
// describes them: one raw stream over every partition, and for each
// partition an instance of the real binary with its own subscription.topic
// (its consumer's filter) and its own nats.consumer.

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/core/uuid.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/service_process.h"
#include "tests/support/servers.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kPartitions = 2;
constexpr int kPerPartition = 1000;

// What the test reads of the stream and the consumers beyond NatsPeer.
class PartitionPeer : public NatsPeer {
 public:
  using NatsPeer::NatsPeer;

  std::vector<std::string> StreamSubjects(const std::string& stream) {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = jsErrCode(0);
    EXPECT_EQ(js_GetStreamInfo(&si, js(), stream.c_str(), nullptr, &jerr),
              NATS_OK);
    std::vector<std::string> out;
    if (si != nullptr) {
      for (int i = 0; i < si->Config->SubjectsLen; ++i) {
        out.push_back(si->Config->Subjects[i]);
      }
      jsStreamInfo_Destroy(si);
    }
    return out;
  }

  struct Consumed {
    std::string filter;
    uint64_t delivered = 0;  // deliveries, redeliveries among them
    uint64_t redelivered = 0;
  };
  Consumed ConsumerOf(const std::string& stream, const std::string& name) {
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr = jsErrCode(0);
    EXPECT_EQ(js_GetConsumerInfo(&ci, js(), stream.c_str(), name.c_str(),
                                 nullptr, &jerr),
              NATS_OK);
    Consumed out;
    if (ci != nullptr) {
      if (ci->Config->FilterSubject != nullptr) {
        out.filter = ci->Config->FilterSubject;
      }
      out.delivered = ci->Delivered.Consumer;
      out.redelivered = static_cast<uint64_t>(ci->NumRedelivered);
      jsConsumerInfo_Destroy(ci);
    }
    return out;
  }
};

class PartitionsTest : public ServersTest {
 protected:
  void SetUp() override { PrepareWorkDir("partition"); }

  std::string Stream() const { return name_ + "_RAW"; }
  std::string ParsedStream() const { return name_ + "_PARSED"; }
  std::string ParsedSubject() const { return name_ + ".parsed"; }
  std::string Partition(int k) const {
    return name_ + ".raw.p" + std::to_string(k);
  }
  std::string Consumer(int k) const {
    return name_ + "_worker_p" + std::to_string(k);
  }

  // The working directory of partition k's instance: everything but the
  // filter and the durable name as the other's.
  std::string WorkDir(int k) {
    const std::string dir = cwd_ + "/p" + std::to_string(k);
    std::filesystem::create_directories(dir + "/configs");
    std::filesystem::copy_file(cwd_ + "/configs/logger.test.json",
                               dir + "/configs/logger.test.json");
    std::ofstream f(dir + "/configs/config.e2e.toml");
    f << "[nats]\nurl = \"" << nats_->Url() << "\"\nstream = \"" << Stream()
      << "\"\nconsumer = \"" << Consumer(k) << "\"\n\n"
      << "[postgres]\nurl = \"" << pg_->Url() << "\"\n\n"
      << "[app]\nbatch_size = 50\nbatch_timeout = \"300ms\"\n"
      << "mode = \"pipelined\"\n\n"
      << "[log]\nlevel = \"info\"\nformat = \"json\"\n\n"
      << "[publisher]\ntopic = \"" << ParsedSubject() << "\"\n\n"
      << "[subscription]\ntopic = \"" << Partition(k) << "\"\n\n"
      << "[timeouts]\nserver = \"1s\"\nreconnect_wait = \"200ms\"\n"
      << "ack_wait = \"30s\"\n";
    return dir;
  }

  std::unique_ptr<ChildProcess> Start(int k) {
    auto p = std::make_unique<ChildProcess>(
        BuildDir() + "/telegram-processor", std::vector<std::string>{"listen"},
        WorkDir(k), std::vector<std::string>{"APP_ENV=e2e", "TELE_MODE=test"},
        std::vector<std::string>{"NATS_SERVER", "NATS_SUBJECT"});
    EXPECT_TRUE(p->WaitForStderr("Started consuming messages", 20s))
        << p->Stdout() << p->Stderr();
    return p;
  }
};

// Each partition's telegrams are stored and published exactly once, by the
// instance of that partition alone, and neither consumer keeps anything;
// the stream keeps the wildcard it was made with.
TEST_F(PartitionsTest, EachPartitionIsStoredAndPublishedOnceByItsOwnGroup) {
  PartitionPeer peer(nats_->Url());
  peer.CreateStream(Stream(), name_ + ".raw.>");
  peer.CreateStream(ParsedStream(), ParsedSubject());
  std::vector<std::unique_ptr<ChildProcess>> services;
  for (int k = 0; k < kPartitions; ++k) services.push_back(Start(k));

  // Telegram "ZCZC P<k> <i>" on partition k, the partitions in turn.
  std::map<std::string, int> partition_of;
  std::map<std::string, std::string> content_of;
  for (int i = 0; i < kPerPartition; ++i) {
    for (int k = 0; k < kPartitions; ++k) {
      const std::string id = core::NewUuidV4();
      const std::string content =
          "ZCZC P" + std::to_string(k) + " " + std::to_string(i);
      partition_of[id] = k;
      content_of[id] = content;
      peer.Publish(Partition(k), content, id);
    }
  }
  const size_t total = partition_of.size();
  const auto logs = [&] {
    std::string all;
    for (const auto& s : services) all += s->Stderr().substr(0, 2000);
    return all;
  };
  ASSERT_TRUE(Eventually(
      [&] { return peer.StreamMessages(ParsedStream()) >= total; }, 60s))
      << logs();
  for (int k = 0; k < kPartitions; ++k) {
    SCOPED_TRACE(Consumer(k));
    EXPECT_TRUE(peer.WaitDrained(Stream(), Consumer(k), 10s));
    const PartitionPeer::Consumed c = peer.ConsumerOf(Stream(), Consumer(k));
    // The consumer is filtered to its partition, and its one instance got
    // each of the partition's telegrams once.
    EXPECT_EQ(c.filter, Partition(k));
    EXPECT_EQ(c.delivered, static_cast<uint64_t>(kPerPartition));
    EXPECT_EQ(c.redelivered, 0u);
    const std::string log = services[k]->Stderr();
    EXPECT_NE(log.find("\"subject\":\"" + Partition(k) + "\""),
              std::string::npos);
    EXPECT_NE(log.find("\"consumer\":\"" + Consumer(k) + "\""),
              std::string::npos);
  }
  EXPECT_EQ(peer.StreamSubjects(Stream()),
            std::vector<std::string>{name_ + ".raw.>"});

  std::set<std::string> published;
  for (const std::string& payload : peer.ReadAll(ParsedStream())) {
    const auto rec = nlohmann::json::parse(payload);
    const std::string id = rec["uuid"];
    ASSERT_EQ(content_of.count(id), 1u) << "unknown uuid " << id;
    EXPECT_TRUE(published.insert(id).second) << "published twice: " << id;
    EXPECT_EQ(rec["content"], content_of[id]);
  }
  EXPECT_EQ(published.size(), total);
  std::vector<std::string> ids;
  for (const auto& [id, k] : partition_of) ids.push_back(id);
  auto rows = pg_->Exec(
      "SELECT count(*), count(DISTINCT uuid) FROM aviation.telegrams WHERE "
      "uuid IN (" +
      SqlList(ids) + ")");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  EXPECT_EQ(*rows, std::to_string(total) + "\t" + std::to_string(total));

  for (const auto& s : services) s->Signal(SIGTERM);
  for (const auto& s : services) EXPECT_EQ(s->Wait(10s), 0);
}

}  // namespace
}  // namespace e2e
