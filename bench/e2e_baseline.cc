// bench_e2e_baseline: what the service's sequential design allows on this
// machine, measured on the rows and records of the end-to-end benchmark's
// mix: single-row inserts straight through libpq (the service's prepared
// INSERT, binary parameters, one transaction per row, one connection) and
// JetStream publishes that each wait for the stream's acknowledgement (the
// service's JSON payloads, one connection); then both calls in turn for each
// record, the loop of a service without work of its own; and that loop with
// the consumer's round trips too: the raw telegrams fetched from a stream in
// batches and each one acknowledged after its publish. Also times parsing
// the mix on one core. Prints key=value lines.
//
// Several consumer loops on one durable consumer: a run with --setup
// creates the output and raw streams and the consumer and loads the raw
// telegrams; then K processes with --instances K and --index 0..K-1 run
// only the consumer loop on that consumer, each on connections of its own,
// as K sequential services would. Each finds the row, record and
// identifier of a message by its stream sequence (identifiers derived from
// the stream's name and the sequence, the same in every process, so that a
// redelivery to another process writes the same row and record). They
// start together once all are ready; the one of index 0 also times the
// whole run until the consumer has nothing pending or unacknowledged, the
// output stream holds every record and the table every row. bench/e2e
// adds up what each printed and checks it over all of them.
#include <fcntl.h>
#include <libpq-fe.h>
#include <nats/nats.h>

#include <CLI/CLI.hpp>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e_mix.h"
#include "bench/file_stream.h"
#include "bench/shared_run.h"
#include "internal/adapter/mapper/telegram.h"
#include "internal/core/uuid.h"
#include "internal/infra/nats/handles.h"
#include "internal/infra/postgres/conn.h"
#include "internal/infra/postgres/repository.h"
#include "internal/parsers/aviation_parser.h"
#include "internal/parsers/regex.h"
#include "pkg/utils/log.h"

namespace {

using e2ebench::Clock;
using e2ebench::CpuSeconds;
using e2ebench::Seconds;

constexpr char kDurable[] = "base";
// A shared run's fetch waits as long as the service's batch timeout.
constexpr int kSharedFetchMs = 2000;

constexpr int kColumns = mapper::kTelegramColumnCount;
// Seconds from the Unix epoch to PostgreSQL's, 2000-01-01T00:00:00Z.
constexpr int64_t kPgEpochUnixSeconds = 946684800;

void PutBigEndian(char* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[i] = char(v & 0xff);
}

// One row as the 15 binary parameters of the prepared INSERT, in the
// service's wire form: uuid as 16 bytes, texts as they are, jsonb with its
// version byte, timestamptz as microseconds since 2000, bool as one byte.
struct BinaryRow {
  explicit BinaryRow(const mapper::TelegramRow& r) {
    std::memcpy(uuid, r.uuid.data(), sizeof uuid);
    texts = {r.message_id,
             r.date_time,
             r.priority_indicator,
             r.primary_address,
             r.secondary_addresses,
             r.originator,
             r.originator_date_time,
             r.category,
             r.content};
    if (r.body_data) jsonb = "\x01" + *r.body_data;
    const core::Instant* ts[] = {&r.received_at, &r.parsed_at,
                                 &r.dispatched_at};
    for (int i = 0; i < 3; ++i) {
      const int64_t us =
          (ts[i]->UnixSeconds() - kPgEpochUnixSeconds) * 1000000 +
          ts[i]->Nanos() / 1000;
      PutBigEndian(times[i], static_cast<uint64_t>(us), 8);
    }
    need_dispatch = r.need_dispatch ? 1 : 0;

    values[0] = uuid;
    lengths[0] = sizeof uuid;
    for (size_t i = 0; i < texts.size(); ++i) {
      values[1 + i] = texts[i].data();
      lengths[1 + i] = static_cast<int>(texts[i].size());
    }
    values[10] = r.body_data ? jsonb.data() : nullptr;
    lengths[10] = static_cast<int>(jsonb.size());
    for (int i = 0; i < 3; ++i) {
      values[11 + i] = times[i];
      lengths[11 + i] = 8;
    }
    values[14] = &need_dispatch;
    lengths[14] = 1;
    formats.fill(1);
  }
  BinaryRow(const BinaryRow&) = delete;
  BinaryRow& operator=(const BinaryRow&) = delete;

  char uuid[16];
  std::array<std::string, 9> texts;
  std::string jsonb;
  char times[3][8];
  char need_dispatch;
  std::array<const char*, kColumns> values{};
  std::array<int, kColumns> lengths{};
  std::array<int, kColumns> formats{};
};

constexpr std::array<Oid, kColumns> kTypes = {
    postgres::kUuidOid,        postgres::kTextOid,
    postgres::kTextOid,        postgres::kTextOid,
    postgres::kTextOid,        postgres::kTextOid,
    postgres::kTextOid,        postgres::kTextOid,
    postgres::kTextOid,        postgres::kTextOid,
    postgres::kJsonbOid,       postgres::kTimestamptzOid,
    postgres::kTimestamptzOid, postgres::kTimestamptzOid,
    postgres::kBoolOid};

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Bare insert and publish rates of the mix",
               "bench_e2e_baseline"};
  std::string nats_url, pg_url, stream, subject;
  int n = 20000;
  int fetch = 50;
  uint64_t seed = 1;
  app.add_option("--nats", nats_url, "NATS URL")->required();
  app.add_option("--pg", pg_url, "PostgreSQL URL")->required();
  app.add_option("--stream", stream, "stream to create for the publishes")
      ->required();
  app.add_option("--subject", subject, "subject to publish on")->required();
  app.add_option("-n", n, "rows and records")->check(CLI::PositiveNumber);
  app.add_option("--seed", seed, "seed of the mix");
  app.add_option("--fetch", fetch, "messages a fetch asks for in the full loop")
      ->check(CLI::PositiveNumber);
  e2ebench::SharedRunOptions run;
  run.timeout_s = 300;
  e2ebench::AddSharedRunOptions(
      app, run,
      "create the streams and the consumer, load the raw telegrams, and exit "
      "(for --instances)",
      "run only the full loop, as one of K processes on the consumer --setup "
      "made");
  CLI11_PARSE(app, argc, argv);
  const bool shared_run = run.shared();
  if (!run.valid()) {
    std::fprintf(stderr,
                 "bench_e2e_baseline: --instances K takes an --index below K, "
                 "without --setup\n");
    return 2;
  }
  // Only the full loop, or only what it starts from.
  const bool bare_calls = !shared_run && !run.setup;

  parsers::TuneAllocatorForMatching();
  utils::SetDiagnosticStdoutFd(open("/dev/null", O_WRONLY | O_CLOEXEC));

  const std::vector<e2ebench::RawTelegram> mix = e2ebench::MakeMix(n, seed);
  std::vector<domain::ParsedMessage> records;
  records.reserve(mix.size());
  const Clock::time_point parse_began = Clock::now();
  for (const e2ebench::RawTelegram& t : mix) {
    records.push_back(parsers::Parse(t.data, utils::ProcessDiagnostics()));
  }
  const double parse_s = Seconds(Clock::now() - parse_began);

  // Fresh identifiers, as the consumer hands the processor the message's.
  const mapper::TelegramMapper mapper;
  std::vector<std::unique_ptr<BinaryRow>> rows;
  std::vector<std::string> payloads;
  for (size_t i = 0; i < records.size(); ++i) {
    domain::ParsedMessage& m = records[i];
    m.Uuid = core::FormatUuid(
        shared_run ? e2ebench::SharedUuid(stream, static_cast<int>(i))
                   : core::NewUuidV4Bytes());
    auto row = mapper.ToDBRow(m);
    if (!row) {
      std::fprintf(stderr, "bench_e2e_baseline: %s\n",
                   row.error().Message().c_str());
      return 1;
    }
    rows.push_back(std::make_unique<BinaryRow>(*row));
    payloads.push_back(m.ToJson());
  }

  std::unique_ptr<PGconn, decltype(&PQfinish)> pg(PQconnectdb(pg_url.c_str()),
                                                  &PQfinish);
  if (PQstatus(pg.get()) != CONNECTION_OK) {
    std::fprintf(stderr, "bench_e2e_baseline: cannot connect to PostgreSQL\n");
    return 1;
  }
  const std::string sql(postgres::kInsertTelegramSQL);
  ResultPtr prepared(PQprepare(pg.get(), "insert_telegram", sql.c_str(),
                               kColumns, kTypes.data()),
                     &PQclear);
  if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "bench_e2e_baseline: prepare: %s",
                 PQerrorMessage(pg.get()));
    return 1;
  }
  // Row i as it stands; a row new to the table counts in `inserted`.
  long long inserted = 0;
  auto insert = [&](int i) {
    const BinaryRow& r = *rows[static_cast<size_t>(i)];
    ResultPtr res(
        PQexecPrepared(pg.get(), "insert_telegram", kColumns, r.values.data(),
                       r.lengths.data(), r.formats.data(), 0),
        &PQclear);
    if (PQresultStatus(res.get()) == PGRES_COMMAND_OK) {
      inserted += std::atoll(PQcmdTuples(res.get()));
      return true;
    }
    std::fprintf(stderr, "bench_e2e_baseline: insert: %s",
                 PQerrorMessage(pg.get()));
    return false;
  };
  // Row i under identifier `id`, new each time, so that every insert
  // writes a row.
  auto insert_as = [&](int i, const core::UuidBytes& id) {
    std::memcpy(rows[static_cast<size_t>(i)]->uuid, id.data(), id.size());
    return insert(i);
  };
  const Clock::time_point insert_began = Clock::now();
  for (int i = 0; bare_calls && i < n; ++i) {
    if (!insert(i)) return 1;
  }
  const double insert_s = Seconds(Clock::now() - insert_began);

  natsOptions* raw_opts = nullptr;
  natsStatus s = natsOptions_Create(&raw_opts);
  nats::OptionsPtr opts(raw_opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts.get(), nats_url.c_str());
  // The client's best case: every write leaves at once.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts.get(), true);
  natsConnection* raw_nc = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&raw_nc, opts.get());
  nats::ConnectionPtr nc(raw_nc);
  jsCtx* raw_js = nullptr;
  if (s == NATS_OK) s = natsConnection_JetStream(&raw_js, nc.get(), nullptr);
  nats::JsCtxPtr js(raw_js);
  if (s == NATS_OK && !shared_run) {
    s = e2ebench::AddFileStream(js.get(), stream, subject);
  }
  if (s != NATS_OK) {
    std::fprintf(stderr, "bench_e2e_baseline: NATS: %s (%s)\n",
                 natsStatus_GetText(s), nats_GetLastError(nullptr));
    return 1;
  }
  // Record i, with `msg_id` as its Nats-Msg-Id when there is one; with
  // `duplicates`, counts there the records the stream already held.
  auto publish = [&](int i, const char* msg_id,
                     long long* duplicates = nullptr) {
    const std::string& p = payloads[static_cast<size_t>(i)];
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = msg_id;
    jsPubAck* raw_pa = nullptr;
    const natsStatus st = js_Publish(duplicates != nullptr ? &raw_pa : nullptr,
                                     js.get(), subject.c_str(), p.data(),
                                     static_cast<int>(p.size()), &po, nullptr);
    if (raw_pa != nullptr) {
      if (raw_pa->Duplicate) ++*duplicates;
      jsPubAck_Destroy(raw_pa);
    }
    if (st == NATS_OK) return true;
    std::fprintf(stderr, "bench_e2e_baseline: publish: %s\n",
                 natsStatus_GetText(st));
    return false;
  };
  size_t payload_bytes = 0;
  const Clock::time_point publish_began = Clock::now();
  for (int i = 0; bare_calls && i < n; ++i) {
    if (!publish(i, nullptr)) return 1;
    payload_bytes += payloads[static_cast<size_t>(i)].size();
  }
  const double publish_s = Seconds(Clock::now() - publish_began);

  // The two calls one after the other for each record, as a service with
  // no work of its own would make them.
  const double loop_cpu_began = CpuSeconds();
  const Clock::time_point loop_began = Clock::now();
  for (int i = 0; bare_calls && i < n; ++i) {
    if (!insert_as(i, core::NewUuidV4Bytes()) || !publish(i, nullptr)) {
      return 1;
    }
  }
  const double loop_s = Seconds(Clock::now() - loop_began);
  const double loop_cpu_s = CpuSeconds() - loop_cpu_began;

  // The whole round of a sequential consumer with no work of its own: the
  // raw telegrams wait on a stream of their own, fetched in batches of
  // `fetch` through a durable pull consumer; each one is inserted,
  // published with its acknowledgement awaited (under the row's identifier
  // as Nats-Msg-Id, as the service publishes), and acknowledged.
  const e2ebench::RunStreams names(stream, subject);
  const std::string& raw_stream = names.raw_stream;
  if (!shared_run) {
    s = e2ebench::AddFileStream(js.get(), raw_stream, names.raw_subject);
    if (s == NATS_OK && run.setup) {
      s = e2ebench::AddFileStream(js.get(), names.go_stream, names.go_subject);
    }
    if (s == NATS_OK) {
      s = e2ebench::LoadRawStream(js.get(), raw_stream, names.raw_subject, mix,
                                  kDurable);
    }
    if (s == NATS_OK && run.setup) {
      std::printf("loaded=%d\n", n);
      return 0;
    }
  }
  nats::SubscriptionPtr sub;
  if (s == NATS_OK) {
    s = e2ebench::BindPullConsumer(js.get(), raw_stream, kDurable, sub);
  }
  if (s != NATS_OK) {
    std::fprintf(stderr, "bench_e2e_baseline: raw stream: %s (%s)\n",
                 natsStatus_GetText(s), nats_GetLastError(nullptr));
    return 1;
  }
  if (shared_run) {
    // The table's rows before the run, counted by the process that times
    // it on a connection of its own.
    std::unique_ptr<PGconn, decltype(&PQfinish)> watch_pg(nullptr, &PQfinish);
    long long rows_before = 0;
    if (run.index == 0) {
      watch_pg.reset(PQconnectdb(pg_url.c_str()));
      rows_before = e2ebench::TableRows(watch_pg.get());
      if (PQstatus(watch_pg.get()) != CONNECTION_OK || rows_before < 0) {
        std::fprintf(stderr, "bench_e2e_baseline: cannot count the rows\n");
        return 1;
      }
    }
    // Every process says it is ready, then waits until all have.
    s = e2ebench::AwaitAllReady(js.get(), names, run.index, run.instances);
    if (s != NATS_OK) {
      std::fprintf(stderr, "bench_e2e_baseline: start: %s\n",
                   natsStatus_GetText(s));
      return 1;
    }
    const double cpu_began = CpuSeconds();
    const Clock::time_point began = Clock::now();
    const Clock::time_point give_up =
        began + std::chrono::seconds(run.timeout_s);
    e2ebench::RunWatch watch;
    if (run.index == 0) {
      watch.Start({.js = js.get(),
                   .raw_stream = raw_stream,
                   .durable = kDurable,
                   .out_stream = stream,
                   .pg = watch_pg.get(),
                   .rows_before = rows_before,
                   .n = n},
                  give_up);
    }
    long long deliveries = 0, acks = 0, duplicates = 0, fetches = 0;
    // Where this process's time went: fetches that brought messages, the
    // calls of each telegram.
    Clock::duration fetch_time{}, insert_time{}, publish_time{}, ack_time{};
    bool failed = false;
    while (!failed) {
      nats::MsgList list;
      const Clock::time_point f0 = Clock::now();
      s = natsSubscription_Fetch(list.get(), sub.get(), fetch, kSharedFetchMs,
                                 nullptr);
      if (s == NATS_OK) fetch_time += Clock::now() - f0;
      ++fetches;
      if (s == NATS_TIMEOUT) {
        // Once the consumer has handed out every message, what is left
        // belongs to the others.
        if (watch.done() || Clock::now() > give_up ||
            e2ebench::NothingPending(js.get(), raw_stream, kDurable)) {
          break;
        }
        continue;
      }
      if (s != NATS_OK) {
        std::fprintf(stderr, "bench_e2e_baseline: fetch: %s\n",
                     natsStatus_GetText(s));
        failed = true;
        break;
      }
      for (int k = 0; k < list.size() && !failed; ++k) {
        ++deliveries;
        jsMsgMetaData* raw_meta = nullptr;
        if (natsMsg_GetMetaData(&raw_meta, list[k]) != NATS_OK) {
          std::fprintf(stderr, "bench_e2e_baseline: no metadata\n");
          failed = true;
          break;
        }
        const uint64_t seq = raw_meta->Sequence.Stream;
        jsMsgMetaData_Destroy(raw_meta);
        if (seq < 1 || seq > static_cast<uint64_t>(n)) {
          std::fprintf(stderr, "bench_e2e_baseline: sequence %llu past n\n",
                       static_cast<unsigned long long>(seq));
          failed = true;
          break;
        }
        const int i = static_cast<int>(seq - 1);
        const Clock::time_point t0 = Clock::now();
        if (!insert(i)) {
          failed = true;
          break;
        }
        const Clock::time_point t1 = Clock::now();
        if (!publish(i, records[static_cast<size_t>(i)].Uuid.c_str(),
                     &duplicates)) {
          failed = true;
          break;
        }
        const Clock::time_point t2 = Clock::now();
        insert_time += t1 - t0;
        publish_time += t2 - t1;
        const natsStatus acked = natsMsg_Ack(list[k], nullptr);
        ack_time += Clock::now() - t2;
        if (acked != NATS_OK) {
          std::fprintf(stderr, "bench_e2e_baseline: ack failed\n");
          failed = true;
          break;
        }
        ++acks;
      }
    }
    (void)natsConnection_FlushTimeout(nc.get(), 10000);
    watch.Join();
    const double cpu = CpuSeconds() - cpu_began;
    e2ebench::PrintSharedRunStart(n, run, began);
    e2ebench::PrintCounts(inserted, acks, duplicates, acks);
    std::printf("deliveries=%lld\nfailures=%d\ncpu_s=%.3f\nfetches=%lld\n",
                deliveries, failed ? 1 : 0, cpu, fetches);
    const double per = 1e6 / static_cast<double>(std::max(deliveries, 1ll));
    std::printf("fetch_us=%.1f\ninsert_us=%.1f\npublish_us=%.1f\nack_us=%.1f\n",
                Seconds(fetch_time) * per, Seconds(insert_time) * per,
                Seconds(publish_time) * per, Seconds(ack_time) * per);
    if (run.index == 0) e2ebench::PrintRunEnd(watch.end());
    // What this process did must have gone through; whether all of them
    // together stored, published and acknowledged everything once is
    // bench/e2e's check.
    return failed || (run.index == 0 && !watch.done()) ? 1 : 0;
  }

  Clock::duration full_insert{}, full_publish{};
  const double full_cpu_began = CpuSeconds();
  const Clock::time_point full_began = Clock::now();
  for (int i = 0; i < n;) {
    nats::MsgList list;
    s = natsSubscription_Fetch(list.get(), sub.get(), fetch, 5000, nullptr);
    if (s != NATS_OK) {
      std::fprintf(stderr, "bench_e2e_baseline: fetch: %s\n",
                   natsStatus_GetText(s));
      return 1;
    }
    for (int k = 0; k < list.size() && i < n; ++k, ++i) {
      // As the service does: the message's identifier is the row's and
      // the record's.
      const core::UuidBytes id = core::NewUuidV4Bytes();
      const std::string msg_id = core::FormatUuid(id);
      const Clock::time_point t0 = Clock::now();
      if (!insert_as(i, id)) return 1;
      const Clock::time_point t1 = Clock::now();
      if (!publish(i, msg_id.c_str())) return 1;
      full_insert += t1 - t0;
      full_publish += Clock::now() - t1;
      if (s = natsMsg_Ack(list[k], nullptr); s != NATS_OK) {
        std::fprintf(stderr, "bench_e2e_baseline: ack: %s\n",
                     natsStatus_GetText(s));
        return 1;
      }
    }
  }
  const double full_s = Seconds(Clock::now() - full_began);
  const double full_cpu_s = CpuSeconds() - full_cpu_began;

  const double insert_us = insert_s / n * 1e6;
  const double publish_us = publish_s / n * 1e6;
  std::printf("insert_us=%.1f\ninsert_rate=%.1f\n", insert_us, n / insert_s);
  std::printf("publish_us=%.1f\npublish_rate=%.1f\n", publish_us,
              n / publish_s);
  std::printf("bound=%.1f\n", 1e6 / (insert_us + publish_us));
  std::printf("loop_us=%.1f\nloop_rate=%.1f\nloop_cpu_us=%.1f\n",
              loop_s / n * 1e6, n / loop_s, loop_cpu_s / n * 1e6);
  std::printf("full_us=%.1f\nfull_rate=%.1f\nfull_cpu_us=%.1f\n",
              full_s / n * 1e6, n / full_s, full_cpu_s / n * 1e6);
  std::printf("full_insert_us=%.1f\nfull_publish_us=%.1f\n",
              Seconds(full_insert) / n * 1e6, Seconds(full_publish) / n * 1e6);
  std::printf("mix_parse_rate=%.1f\nmean_json_bytes=%.0f\n", n / parse_s,
              static_cast<double>(payload_bytes) / n);
  return 0;
}
