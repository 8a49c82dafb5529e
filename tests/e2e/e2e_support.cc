/*
 * Provides the test side of the end-to-end tests: a JetStream client that sets up streams,
 * publishes and reads back what was stored, a loopback TCP listener, and small header and SQL
 * helpers. The fixture starts one NATS server and one Postgres cluster per suite and shares them
 * through static pointers, while PrepareWorkDir gives a test its own name and directory. Query
 * helpers report failure through their return value, so callers can poll them.
 */
#include "tests/e2e/e2e_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "internal/core/server_list.h"

namespace e2e {

// Without failover it makes one plain connection with the library's defaults. With it, the client
// knows all servers in the list and keeps trying them while a node is down.
NatsPeer::NatsPeer(const std::string& urls, bool ride_out_failover) {
  if (!ride_out_failover) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, urls.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
    return;
  }
  // The C API needs terminated strings, which a string_view doesn't promise, so the pieces are
  // copied. The pointers are taken only once the list is complete, since growing it could move the
  // strings.
  std::vector<std::string> list;
  for (std::string_view u : core::SplitServerList(urls)) list.emplace_back(u);
  std::vector<const char*> servers;
  for (const std::string& u : list) servers.push_back(u.c_str());
  natsOptions* opts = nullptr;
  EXPECT_EQ(natsOptions_Create(&opts), NATS_OK);
  natsOptions_SetServers(opts, servers.data(),
                         static_cast<int>(servers.size()));
  // No limit on reconnect attempts, with 100 ms between them.
  natsOptions_SetMaxReconnect(opts, -1);
  natsOptions_SetReconnectWait(opts, 100);
  EXPECT_EQ(natsConnection_Connect(&nc_, opts), NATS_OK);
  // The connection keeps its own copy of the options.
  natsOptions_Destroy(opts);
  jsOptions jo;
  jsOptions_Init(&jo);
  // In milliseconds. A request may have to wait while the remaining nodes elect a leader.
  jo.Wait = 30000;
  EXPECT_EQ(natsConnection_JetStream(&js_, nc_, &jo), NATS_OK);
}

// The context works on the connection, so it goes first.
NatsPeer::~NatsPeer() {
  jsCtx_Destroy(js_);
  natsConnection_Destroy(nc_);
}

// A failed ASSERT leaves only this function; a caller that needs the stream has to check
// HasFatalFailure.
void NatsPeer::CreateStream(const std::string& name, const std::string& subject,
                            int replicas) {
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[] = {subject.c_str()};
  cfg.Name = name.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Replicas = replicas;
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_AddStream(&si, js_, &cfg, nullptr, nullptr), NATS_OK)
      << nats_GetLastError(nullptr);
  // Checks the configuration the server reports back, not the one that was sent.
  EXPECT_EQ(si->Config->Replicas, replicas);
  jsStreamInfo_Destroy(si);
}

void NatsPeer::Publish(const std::string& subject, const std::string& data,
                       const std::string& msg_id) {
  natsMsg* m = nullptr;
  ASSERT_EQ(natsMsg_Create(&m, subject.c_str(), nullptr, data.data(),
                           static_cast<int>(data.size())),
            NATS_OK);
  // JetStream drops a message whose identifier it has already seen within the stream's duplicate
  // window. Such a publish still returns NATS_OK, so success here doesn't mean that a new message
  // was stored.
  natsMsgHeader_Set(m, "Nats-Msg-Id", msg_id.c_str());
  jsPubAck* pa = nullptr;
  EXPECT_EQ(js_PublishMsg(&pa, js_, m, nullptr, nullptr), NATS_OK);
  jsPubAck_Destroy(pa);
  natsMsg_Destroy(m);
}

// Returns 0 for a failed request as well as for an empty stream, so a single 0 doesn't prove
// emptiness.
uint64_t NatsPeer::StreamMessages(const std::string& stream) {
  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, nullptr) != NATS_OK) {
    return 0;
  }
  const uint64_t n = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  return n;
}

bool NatsPeer::DeleteStream(const std::string& name) {
  jsErrCode jerr = jsErrCode(0);
  return js_DeleteStream(js_, name.c_str(), nullptr, &jerr) == NATS_OK;
}

// Takes the message count as the last sequence, which holds while nothing has been removed: three
// messages at 5 to 7 would be looked for at 1 to 3. Sequences without a message are skipped, so
// the result can be shorter than the count.
std::vector<std::string> NatsPeer::ReadAll(const std::string& stream) {
  std::vector<std::string> out;
  const uint64_t n = StreamMessages(stream);
  for (uint64_t seq = 1; seq <= n; ++seq) {
    natsMsg* m = Get(stream, seq);
    if (m == nullptr) continue;
    out.emplace_back(natsMsg_GetData(m), natsMsg_GetDataLength(m));
    natsMsg_Destroy(m);
  }
  return out;
}

// The caller owns the message and must destroy it. Null means either that no such message exists
// or that five tries got no answer; only the latter records a test failure.
natsMsg* NatsPeer::Get(const std::string& stream, uint64_t seq) {
  // A loaded server may let one request time out: a message missed so
  // would look like a telegram lost. A few tries tell the two apart.
  for (int attempt = 0; attempt < 5; ++attempt) {
    natsMsg* m = nullptr;
    jsErrCode jerr = jsErrCode(0);
    natsStatus s = js_GetMsg(&m, js_, stream.c_str(), seq, nullptr, &jerr);
    if (s == NATS_OK) return m;
    if (s == NATS_NOT_FOUND || jerr == JSNoMessageFoundErr) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ADD_FAILURE() << "no answer for message " << seq << " of " << stream;
  return nullptr;
}

// Adds messages delivered but not acknowledged to those not yet delivered, so 2 and 3 give 5. A
// failed request gives -1, which WaitDrained can't mistake for 0.
int64_t NatsPeer::Outstanding(const std::string& stream,
                              const std::string& consumer) {
  jsConsumerInfo* ci = nullptr;
  if (js_GetConsumerInfo(&ci, js_, stream.c_str(), consumer.c_str(), nullptr,
                         nullptr) != NATS_OK) {
    return -1;
  }
  const int64_t n = ci->NumAckPending + static_cast<int64_t>(ci->NumPending);
  jsConsumerInfo_Destroy(ci);
  return n;
}

// Publish first: a consumer that has received nothing yet also counts as drained.
bool NatsPeer::WaitDrained(const std::string& stream,
                           const std::string& consumer,
                           std::chrono::milliseconds timeout) {
  return Eventually([&] { return Outstanding(stream, consumer) == 0; },
                    timeout);
}

// The port is left at zero, so the system picks a free one and getsockname reads it back. Once
// listen succeeds, clients can connect even before Accept is called.
LoopbackListener::LoopbackListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(fd_, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  for (int c : accepted_) close(c);
  close(fd_);
}

// False on a timeout and on an error alike. Accepted sockets stay open until the listener goes, so
// a client sees a peer that is connected but silent.
bool LoopbackListener::Accept(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  accepted_.push_back(c);
  return true;
}

// The value belongs to the message; the returned string is a copy that can outlive it.
std::string Header(natsMsg* m, const char* key) {
  const char* v = nullptr;
  return natsMsgHeader_Get(m, key, &v) == NATS_OK ? v : "(missing)";
}

// Ids "a" and "b" become 'a','b', ready for an IN clause. No ids give an empty string, which
// Postgres doesn't accept between the parentheses. Ids are not escaped, so they must contain no
// quotes.
std::string SqlList(const std::vector<std::string>& ids) {
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "'" : ",'") + id + "'";
  return list;
}

// -1 marks a failed query, apart from 0 for a missing row.
int64_t RowCount(const testsupport::PostgresCluster& pg,
                 const std::string& uuid) {
  auto r = pg.Exec("SELECT count(*) FROM aviation.telegrams WHERE uuid = '" +
                   uuid + "'");
  return r.has_value() ? std::stoll(*r) : -1;
}

testsupport::NatsServer* ServersTest::nats_ = nullptr;
testsupport::PostgresCluster* ServersTest::pg_ = nullptr;

// Ownership passes to the static pointers until TearDownTestSuite deletes them. If Postgres fails
// to start, nats_ is already set and pg_ stays null, which delete accepts.
void ServersTest::SetUpTestSuite() {
  auto nats = testsupport::NatsServer::Start();
  ASSERT_TRUE(nats.has_value()) << nats.error().Message();
  nats_ = nats->release();
  // A cluster of this binary's own: tests stop it.
  auto pg = testsupport::PostgresCluster::Start();
  ASSERT_TRUE(pg.has_value()) << pg.error().Message();
  pg_ = pg->release();
}

void ServersTest::TearDownTestSuite() {
  delete nats_;
  nats_ = nullptr;
  delete pg_;
  pg_ = nullptr;
}

// The unique name keeps tests apart on the shared servers. The directory must be new, because
// copy_file throws if the target exists.
void ServersTest::PrepareWorkDir(std::string_view prefix) {
  name_ = testsupport::UniqueName(prefix);
  cwd_ = testsupport::TempDir();
  std::filesystem::create_directories(cwd_ + "/configs");
  std::filesystem::copy_file(
      testsupport::SourceDir() + "/configs/logger.test.json",
      cwd_ + "/configs/logger.test.json");
}

}  // namespace e2e
