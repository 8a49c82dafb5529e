// bench_e2e_pipelined_loop: the round trips of the pipelined mode with no
// work of its own, the reference of the pipelined service in bench/e2e.
// The raw telegrams of the seeded mix wait on a stream of their own; one
// thread fetches them from a durable pull consumer, 50 at a time (waiting
// 20 ms while batches are in flight, as the service does), and hands each
// batch to one of `writers` threads, at most one batch each. A writer
// stores its batch with one INSERT ... SELECT FROM unnest(...) ON CONFLICT
// (uuid) DO NOTHING on a PostgreSQL connection of its own (the service's
// batch statement, over the rows the service writes, encoded before the
// clock starts), sends the batch's JSON records asynchronously under
// Nats-Msg-Id = the row's uuid once every earlier batch's records are sent,
// waits for the stream's answers to them and then acknowledges each
// message. Fetches go on one connection that writes at once, records and
// acknowledgements on a second that gathers its writes, as in the service.
// The run is timed from the first fetch until the durable consumer has
// nothing pending or unacknowledged; then it checks that every row, every
// record and every acknowledgement arrived. Prints key=value lines.
//
// Several of them on one durable consumer: a run with --setup creates the
// streams and the consumer and loads the telegrams; then K processes with
// --instances K and --index 0..K-1 share that consumer, each with its own
// fetching thread, writers and connections, as K services would. Each
// finds the row, record and identifier of a message by its stream
// sequence (identifiers derived from the stream's name and the sequence,
// the same in every process, so that a redelivery to another process
// writes the same row and record). They start together once all are
// ready; the one of index 0 also times the whole run until the consumer
// has nothing pending or unacknowledged, the output stream holds every
// record and the table every row. bench/e2e adds up what each printed
// and checks it over all of them.
#include <fcntl.h>
#include <libpq-fe.h>
#include <nats/nats.h>

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e_mix.h"
#include "bench/file_stream.h"
#include "bench/shared_run.h"
#include "internal/adapter/mapper/telegram.h"
#include "internal/core/uuid.h"
#include "internal/infra/nats/handles.h"
#include "internal/infra/postgres/binary_row.h"
#include "internal/parsers/aviation_parser.h"
#include "internal/parsers/regex.h"
#include "pkg/utils/log.h"

namespace {

using e2ebench::Clock;
using e2ebench::CpuSeconds;
using e2ebench::Seconds;
using namespace std::chrono_literals;

constexpr int kColumns = mapper::kTelegramColumnCount;
constexpr char kDurable[] = "pipe";
// The service's waits: its batch timeout while nothing is in flight, and
// the short wait of a fetch beside batches in flight.
constexpr int kIdleFetchMs = 2000;
constexpr int kInFlightFetchMs = 20;
constexpr int kAckWaitMs = 10000;

// The batch statement of the service's store, over the same columns.
std::string UnnestSQL() {
  std::string s = "INSERT INTO aviation.telegrams (";
  for (int i = 0; i < kColumns; ++i) {
    if (i > 0) s += ", ";
    s += postgres::kTelegramColumns[static_cast<size_t>(i)];
  }
  s += ") SELECT * FROM unnest(";
  for (int i = 0; i < kColumns; ++i) {
    if (i > 0) s += ", ";
    s += "$" + std::to_string(i + 1);
  }
  return s + ") ON CONFLICT (uuid) DO NOTHING RETURNING uuid";
}

// One row's 15 binary values, copied out of postgres::BinaryRow so that
// they outlive it.
struct EncodedRow {
  std::array<std::string, kColumns> values;
  std::array<bool, kColumns> null{};
};

// One fetched batch: its messages, and the record index of each: from
// `first` on in fetch order, or the stream sequence's in `index`.
struct Job {
  nats::MsgList msgs;
  int first = 0;
  std::vector<int> index;
  int64_t order = 0;

  size_t Row(int k) const {
    return static_cast<size_t>(index.empty() ? first + k : index[k]);
  }
};

// What every writer shares.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Job>> queue;
  int idle = 0;  // writers waiting for a batch
  bool done = false;
  int64_t next_send = 0;  // the order of the batch whose records go next
  std::atomic<int64_t> rows{0}, failures{0}, acks{0};
};

// The answers to one writer's records, on its own JetStream context.
struct Answers {
  std::atomic<int> ok{0};
  std::atomic<int> duplicate{0};
  std::atomic<int> failed{0};
  static void OnAnswer(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae,
                       void* closure) {
    auto& a = *static_cast<Answers*>(closure);
    if (pa != nullptr && pae == nullptr) {
      a.ok.fetch_add(1);
      if (pa->Duplicate) a.duplicate.fetch_add(1);
    } else {
      a.failed.fetch_add(1);
    }
    natsMsg_Destroy(msg);
  }
};

// The answers to every writer's records, added up.
struct AnswerTotals {
  int64_t ok = 0, duplicate = 0, failed = 0;
};

AnswerTotals AddUp(const std::vector<std::unique_ptr<Answers>>& answers) {
  AnswerTotals t;
  for (const auto& a : answers) {
    t.ok += a->ok.load();
    t.duplicate += a->duplicate.load();
    t.failed += a->failed.load();
  }
  return t;
}

void Fail(const char* what, const char* detail) {
  std::fprintf(stderr, "bench_e2e_pipelined_loop: %s: %s\n", what, detail);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The pipelined mode's round trips without its work",
               "bench_e2e_pipelined_loop"};
  std::string nats_url, pg_url, stream, subject;
  int n = 20000;
  int fetch = 50;
  int writers = 8;
  uint64_t seed = 1;
  app.add_option("--nats", nats_url, "NATS URL")->required();
  app.add_option("--pg", pg_url, "PostgreSQL URL")->required();
  app.add_option("--stream", stream, "prefix of the streams to create")
      ->required();
  app.add_option("--subject", subject, "prefix of their subjects")->required();
  app.add_option("-n", n, "telegrams")->check(CLI::PositiveNumber);
  app.add_option("--seed", seed, "seed of the mix");
  app.add_option("--fetch", fetch, "messages a fetch asks for")
      ->check(CLI::PositiveNumber);
  app.add_option("--writers", writers, "batches in flight, one a connection")
      ->check(CLI::Range(1, 64));
  e2ebench::SharedRunOptions run;
  run.timeout_s = 120;
  e2ebench::AddSharedRunOptions(
      app, run,
      "create the streams and the consumer, load the telegrams, and exit (for "
      "--instances)",
      "run as one of K processes on the consumer --setup made");
  CLI11_PARSE(app, argc, argv);
  const bool shared_run = run.shared();
  if (!run.valid()) {
    Fail("options", "--instances K takes an --index below K, without --setup");
    return 2;
  }

  parsers::TuneAllocatorForMatching();
  utils::SetDiagnosticStdoutFd(open("/dev/null", O_WRONLY | O_CLOEXEC));

  // The rows and records the service makes of the mix, each under a fresh
  // identifier, all made before the clock starts.
  const std::vector<e2ebench::RawTelegram> mix = e2ebench::MakeMix(n, seed);
  const mapper::TelegramMapper mapper;
  std::vector<EncodedRow> rows(mix.size());
  std::vector<std::string> payloads(mix.size());
  std::vector<std::string> ids(mix.size());
  if (!run.setup) {
    postgres::BinaryRow encoder;
    for (size_t i = 0; i < mix.size(); ++i) {
      domain::ParsedMessage m =
          parsers::Parse(mix[i].data, utils::ProcessDiagnostics());
      m.Uuid = core::FormatUuid(
          shared_run ? e2ebench::SharedUuid(stream, static_cast<int>(i))
                     : core::NewUuidV4Bytes());
      ids[i] = m.Uuid;
      auto row = mapper.ToDBRow(m);
      if (!row) {
        Fail("map", row.error().Message().c_str());
        return 1;
      }
      if (core::Status st = encoder.Encode(*row); !st) {
        Fail("encode", st.error().Message().c_str());
        return 1;
      }
      for (int c = 0; c < kColumns; ++c) {
        const postgres::Param& p = encoder.values()[static_cast<size_t>(c)];
        rows[i].null[c] = p.data == nullptr;
        if (p.data != nullptr) rows[i].values[c].assign(p.data, p.length);
      }
      payloads[i] = m.ToJson();
    }
  }

  // Fetches on the first connection, written at once; records and
  // acknowledgements on the second, gathered.
  auto connect = [&](bool asap, nats::ConnectionPtr& out) {
    natsOptions* raw_opts = nullptr;
    natsStatus s = natsOptions_Create(&raw_opts);
    nats::OptionsPtr opts(raw_opts);
    if (s == NATS_OK) s = natsOptions_SetURL(opts.get(), nats_url.c_str());
    if (s == NATS_OK) s = natsOptions_SetSendAsap(opts.get(), asap);
    natsConnection* raw = nullptr;
    if (s == NATS_OK) s = natsConnection_Connect(&raw, opts.get());
    out.reset(raw);
    return s;
  };
  nats::ConnectionPtr fetch_nc, send_nc;
  natsStatus s = connect(true, fetch_nc);
  if (s == NATS_OK) s = connect(false, send_nc);
  jsCtx* raw_js = nullptr;
  if (s == NATS_OK) {
    s = natsConnection_JetStream(&raw_js, fetch_nc.get(), nullptr);
  }
  nats::JsCtxPtr js(raw_js);
  const e2ebench::RunStreams names(stream, subject);
  const std::string& raw_stream = names.raw_stream;
  const std::string out_stream = stream + "_OUT";
  const std::string out_subject = subject + ".parsed";
  if (!shared_run) {
    if (s == NATS_OK) {
      s = e2ebench::AddFileStream(js.get(), out_stream, out_subject);
    }
    if (s == NATS_OK) {
      s = e2ebench::AddFileStream(js.get(), raw_stream, names.raw_subject);
    }
    if (s == NATS_OK && run.setup) {
      s = e2ebench::AddFileStream(js.get(), names.go_stream, names.go_subject);
    }
    if (s == NATS_OK) {
      s = e2ebench::LoadRawStream(js.get(), raw_stream, names.raw_subject, mix,
                                  kDurable, int64_t{30} * 1000000000);
    }
    if (s != NATS_OK) {
      Fail("NATS", natsStatus_GetText(s));
      return 1;
    }
    if (run.setup) {
      std::printf("loaded=%d\n", n);
      return 0;
    }
  }
  nats::SubscriptionPtr sub;
  if (s == NATS_OK) {
    s = e2ebench::BindPullConsumer(js.get(), raw_stream, kDurable, sub);
  }
  if (s != NATS_OK) {
    Fail("NATS", natsStatus_GetText(s));
    return 1;
  }

  const std::string sql = UnnestSQL();
  std::array<Oid, kColumns> types{};
  for (int c = 0; c < kColumns; ++c) {
    types[c] = postgres::ArrayTypeOf(postgres::kTelegramColumnTypes[c]);
  }
  using PgPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;
  using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;
  std::vector<PgPtr> pgs;
  for (int w = 0; w < writers; ++w) {
    PgPtr pg(PQconnectdb(pg_url.c_str()), &PQfinish);
    if (PQstatus(pg.get()) != CONNECTION_OK) {
      Fail("PostgreSQL", "cannot connect");
      return 1;
    }
    ResultPtr prepared(
        PQprepare(pg.get(), "batch", sql.c_str(), kColumns, types.data()),
        &PQclear);
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
      Fail("prepare", PQerrorMessage(pg.get()));
      return 1;
    }
    pgs.push_back(std::move(pg));
  }

  // The table's rows before a shared run, counted by the process that
  // times it on a connection of its own.
  PgPtr watch_pg(nullptr, &PQfinish);
  long long rows_before = 0;
  if (shared_run && run.index == 0) {
    watch_pg.reset(PQconnectdb(pg_url.c_str()));
    rows_before = e2ebench::TableRows(watch_pg.get());
    if (PQstatus(watch_pg.get()) != CONNECTION_OK || rows_before < 0) {
      Fail("PostgreSQL", "cannot count the table's rows");
      return 1;
    }
  }

  Shared shared;
  std::vector<std::unique_ptr<Answers>> answers;
  std::vector<nats::JsCtxPtr> ctxs;
  for (int w = 0; w < writers; ++w) {
    answers.push_back(std::make_unique<Answers>());
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.AckHandler = &Answers::OnAnswer;
    jo.PublishAsync.AckHandlerClosure = answers.back().get();
    jsCtx* raw = nullptr;
    if (natsConnection_JetStream(&raw, send_nc.get(), &jo) != NATS_OK) {
      Fail("NATS", "JetStream context");
      return 1;
    }
    ctxs.emplace_back(raw);
  }

  auto write = [&](int w) {
    PGconn* pg = pgs[static_cast<size_t>(w)].get();
    jsCtx* ctx = ctxs[static_cast<size_t>(w)].get();
    std::vector<postgres::BinaryArray> arrays;
    for (;;) {
      std::unique_ptr<Job> job;
      {
        std::unique_lock lock(shared.mu);
        ++shared.idle;
        shared.cv.notify_all();
        shared.cv.wait(lock,
                       [&] { return shared.done || !shared.queue.empty(); });
        --shared.idle;
        if (shared.queue.empty()) return;
        job = std::move(shared.queue.front());
        shared.queue.pop_front();
      }
      const int count = job->msgs.size();
      arrays.clear();
      for (Oid t : postgres::kTelegramColumnTypes) arrays.emplace_back(t);
      for (int k = 0; k < count; ++k) {
        const EncodedRow& r = rows[job->Row(k)];
        for (int c = 0; c < kColumns; ++c) {
          postgres::Param p;
          if (!r.null[c]) {
            p.data = r.values[c].data();
            p.length = static_cast<int>(r.values[c].size());
          }
          arrays[c].Add(p);
        }
      }
      std::array<const char*, kColumns> values{};
      std::array<int, kColumns> lengths{};
      std::array<int, kColumns> formats{};
      for (int c = 0; c < kColumns; ++c) {
        const postgres::Param p = arrays[c].value();
        values[c] = p.data;
        lengths[c] = p.length;
        formats[c] = 1;
      }
      ResultPtr res(PQexecPrepared(pg, "batch", kColumns, values.data(),
                                   lengths.data(), formats.data(), 1),
                    &PQclear);
      if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
        Fail("insert", PQerrorMessage(pg));
        shared.failures.fetch_add(1);
      } else {
        shared.rows.fetch_add(PQntuples(res.get()));
      }
      {
        // The records leave in fetch order.
        std::unique_lock lock(shared.mu);
        shared.cv.wait(lock, [&] { return shared.next_send == job->order; });
      }
      for (int k = 0; k < count; ++k) {
        const size_t i = job->Row(k);
        natsMsg* raw = nullptr;
        natsStatus st = natsMsg_Create(&raw, out_subject.c_str(), nullptr,
                                       payloads[i].data(),
                                       static_cast<int>(payloads[i].size()));
        if (st == NATS_OK) {
          st = natsMsgHeader_Set(raw, "Nats-Msg-Id", ids[i].c_str());
        }
        if (st == NATS_OK) st = js_PublishMsgAsync(ctx, &raw, nullptr);
        if (st != NATS_OK) {
          natsMsg_Destroy(raw);
          shared.failures.fetch_add(1);
        }
      }
      {
        std::lock_guard lock(shared.mu);
        ++shared.next_send;
      }
      shared.cv.notify_all();
      jsPubOptions wait_opts;
      jsPubOptions_Init(&wait_opts);
      wait_opts.MaxWait = kAckWaitMs;
      if (js_PublishAsyncComplete(ctx, &wait_opts) != NATS_OK) {
        shared.failures.fetch_add(1);
      }
      // What the client's own acknowledgement sends, on the second
      // connection.
      for (int k = 0; k < count; ++k) {
        const char* reply = natsMsg_GetReply(job->msgs[k]);
        if (reply != nullptr && natsConnection_PublishString(
                                    send_nc.get(), reply, "+ACK") == NATS_OK) {
          shared.acks.fetch_add(1);
        } else {
          shared.failures.fetch_add(1);
        }
      }
      job.reset();
    }
  };

  if (shared_run) {
    // Every process says it is ready, then waits until all have.
    s = e2ebench::AwaitAllReady(js.get(), names, run.index, run.instances);
    if (s != NATS_OK) {
      Fail("start", natsStatus_GetText(s));
      return 1;
    }
  }

  const double cpu_began = CpuSeconds();
  const Clock::time_point began = Clock::now();
  // A shared run ends by --timeout at the latest; its process of index 0
  // times the whole run.
  const Clock::time_point run_give_up =
      began + std::chrono::seconds(run.timeout_s);
  e2ebench::RunWatch watch;
  if (shared_run && run.index == 0) {
    watch.Start({.js = js.get(),
                 .raw_stream = raw_stream,
                 .durable = kDurable,
                 .out_stream = out_stream,
                 .pg = watch_pg.get(),
                 .rows_before = rows_before,
                 .n = n},
                run_give_up, [&shared] { return shared.failures.load() == 0; });
  }
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) threads.emplace_back(write, w);
  int fetched = 0;
  int64_t order = 0;
  int fetches = 0;
  Clock::duration fetch_time{};
  while ((shared_run || fetched < n) && shared.failures.load() == 0) {
    int in_flight;
    {
      // A batch for each writer, no more.
      std::unique_lock lock(shared.mu);
      shared.cv.wait(lock, [&] {
        return shared.idle > static_cast<int>(shared.queue.size());
      });
      in_flight = writers - shared.idle + static_cast<int>(shared.queue.size());
    }
    auto job = std::make_unique<Job>();
    const Clock::time_point t0 = Clock::now();
    s = natsSubscription_Fetch(job->msgs.get(), sub.get(), fetch,
                               in_flight > 0 ? kInFlightFetchMs : kIdleFetchMs,
                               nullptr);
    fetch_time += Clock::now() - t0;
    ++fetches;
    if (s == NATS_TIMEOUT) {
      // In a shared run, once the consumer has handed out every message,
      // what is left belongs to the others.
      if (shared_run &&
          (watch.done() || Clock::now() > run_give_up ||
           e2ebench::NothingPending(js.get(), raw_stream, kDurable))) {
        break;
      }
      continue;
    }
    if (s != NATS_OK) {
      Fail("fetch", natsStatus_GetText(s));
      return 1;
    }
    job->first = fetched;
    job->order = order++;
    for (int k = 0; shared_run && k < job->msgs.size(); ++k) {
      jsMsgMetaData* raw_meta = nullptr;
      if (natsMsg_GetMetaData(&raw_meta, job->msgs[k]) != NATS_OK) {
        Fail("fetch", "a message without its metadata");
        return 1;
      }
      const uint64_t seq = raw_meta->Sequence.Stream;
      jsMsgMetaData_Destroy(raw_meta);
      if (seq < 1 || seq > static_cast<uint64_t>(n)) {
        Fail("fetch", "a stream sequence past the loaded telegrams");
        return 1;
      }
      job->index.push_back(static_cast<int>(seq - 1));
    }
    fetched += job->msgs.size();
    if (!shared_run && fetched > n) {
      Fail("fetch", "more messages than were loaded (a redelivery)");
      return 1;
    }
    {
      std::lock_guard lock(shared.mu);
      shared.queue.push_back(std::move(job));
    }
    shared.cv.notify_all();
  }
  {
    std::lock_guard lock(shared.mu);
    shared.done = true;
  }
  shared.cv.notify_all();
  for (std::thread& t : threads) t.join();
  (void)natsConnection_FlushTimeout(send_nc.get(), 10000);
  if (shared_run) {
    watch.Join();
    const double cpu = CpuSeconds() - cpu_began;
    const AnswerTotals answered = AddUp(answers);
    e2ebench::PrintSharedRunStart(n, run, began);
    e2ebench::PrintCounts(shared.rows.load(), answered.ok, answered.duplicate,
                          shared.acks.load());
    std::printf(
        "deliveries=%d\nfailures=%lld\ncpu_s=%.3f\npipe_fetches=%d\n", fetched,
        static_cast<long long>(shared.failures.load() + answered.failed), cpu,
        fetches);
    std::printf("pipe_fetch_ms=%.3f\n", Seconds(fetch_time) / fetches * 1e3);
    if (run.index == 0) e2ebench::PrintRunEnd(watch.end());
    // What this process did must have gone through; whether all of them
    // together stored, published and acknowledged everything once is
    // bench/e2e's check.
    if (shared.failures.load() != 0 || answered.failed != 0 ||
        (run.index == 0 && !watch.done())) {
      Fail("check", "a write failed or the run did not end");
      return 1;
    }
    return 0;
  }
  // Done once the server holds every acknowledgement.
  int64_t pending = -1, ack_pending = -1;
  const Clock::time_point give_up = Clock::now() + 30s;
  while (Clock::now() < give_up) {
    jsConsumerInfo* raw = nullptr;
    s = js_GetConsumerInfo(&raw, js.get(), raw_stream.c_str(), kDurable,
                           nullptr, nullptr);
    nats::ConsumerInfoPtr info(raw);
    if (s == NATS_OK) {
      pending = static_cast<int64_t>(info->NumPending);
      ack_pending = info->NumAckPending;
      if (pending == 0 && ack_pending == 0) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  const double took = Seconds(Clock::now() - began);
  const double cpu = CpuSeconds() - cpu_began;
  const auto [ok, dup, failed] = AddUp(answers);
  jsStreamInfo* raw_si = nullptr;
  s = js_GetStreamInfo(&raw_si, js.get(), out_stream.c_str(), nullptr, nullptr);
  nats::StreamInfoPtr si(raw_si);
  const int64_t stored =
      s == NATS_OK ? static_cast<int64_t>(si->State.Msgs) : -1;

  std::printf("telegrams=%d\nwriters=%d\nfetch=%d\n", n, writers, fetch);
  std::printf("pipe_rate=%.1f\npipe_s=%.3f\npipe_cpu_us=%.1f\n", n / took, took,
              cpu / n * 1e6);
  std::printf("pipe_fetches=%d\npipe_fetch_ms=%.3f\npipe_batch=%.1f\n", fetches,
              Seconds(fetch_time) / fetches * 1e3,
              static_cast<double>(fetched) / std::max<int64_t>(order, 1));
  e2ebench::PrintCounts(shared.rows.load(), ok, dup, shared.acks.load());
  std::printf("stream_records=%lld\npending=%lld\nack_pending=%lld\n",
              static_cast<long long>(stored), static_cast<long long>(pending),
              static_cast<long long>(ack_pending));
  // Every row inserted now, every record stored once, every message
  // acknowledged and none left on the consumer.
  if (shared.failures.load() != 0 || failed != 0 || shared.rows.load() != n ||
      ok != n || dup != 0 || shared.acks.load() != n || stored != n ||
      pending != 0 || ack_pending != 0) {
    Fail("check", "a row, record or acknowledgement is missing");
    return 1;
  }
  return 0;
}
