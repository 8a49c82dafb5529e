#ifndef BENCH_SHARED_RUN_H_
#define BENCH_SHARED_RUN_H_

// What the bare loops of bench/e2e share: their timers, and the pieces of a
// shared run. A run with --setup creates the streams and the durable
// consumer and loads the raw telegrams; then K processes with --instances K
// and --index 0..K-1 run on that consumer. They start together once all
// have said on the go stream that they are ready, and the one of index 0
// watches, on a thread of its own, for the consumer, the output stream and
// the table to hold everything.

#include <libpq-fe.h>
#include <nats/nats.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e_mix.h"
#include "internal/core/uuid.h"
#include "internal/infra/nats/handles.h"

namespace e2ebench {

using Clock = std::chrono::steady_clock;

// How often the processes of a shared run look whether all are ready and
// whether the run is done.
inline constexpr auto kBarrierPoll = std::chrono::milliseconds(1);
inline constexpr auto kDonePoll = std::chrono::milliseconds(2);

// User and system CPU time of the whole process so far, in seconds.
inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

inline double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// `t` in nanoseconds of the steady clock, comparable across the processes
// of one machine.
inline int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}

// The options of a shared run; `timeout_s` starts as the loop's default.
struct SharedRunOptions {
  bool setup = false;
  int instances = 0;
  int index = 0;
  int timeout_s = 0;

  // Whether this process is one of K on the consumer --setup made.
  bool shared() const { return instances > 0; }
  // False for --instances K with --setup or with an --index of K or more.
  bool valid() const { return !shared() || (!setup && index < instances); }
};

// Adds --setup, --instances, --index and --timeout to `app`, parsed into
// `o`, which must outlive the parse; `setup_help` and `instances_help` say
// what the loop's --setup loads and what --instances runs.
inline void AddSharedRunOptions(CLI::App& app, SharedRunOptions& o,
                                const std::string& setup_help,
                                const std::string& instances_help) {
  app.add_flag("--setup", o.setup, setup_help);
  app.add_option("--instances", o.instances, instances_help)
      ->check(CLI::Range(1, 64));
  app.add_option("--index", o.index, "this process among them, 0 to K-1")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--timeout", o.timeout_s,
                 "seconds a shared run waits to be done")
      ->check(CLI::PositiveNumber);
}

// The streams of a run on `stream` and `subject` beside the output stream:
// the raw telegrams', and the one where the processes of a shared run say
// that they are ready.
struct RunStreams {
  RunStreams(const std::string& stream, const std::string& subject)
      : raw_stream(stream + "_RAW"),
        raw_subject(subject + ".raw"),
        go_stream(stream + "_GO"),
        go_subject(subject + ".go") {}

  std::string raw_stream;
  std::string raw_subject;
  std::string go_stream;
  std::string go_subject;
};

// The identifier of record `i` of the run on `stream`: a version 4 UUID
// made of the name and the index alone, the same in every process.
inline core::UuidBytes SharedUuid(const std::string& stream, int i) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : stream) h = (h ^ c) * 1099511628211ull;
  core::UuidBytes b{};
  for (int half = 0; half < 2; ++half) {
    uint64_t z =
        h + (static_cast<uint64_t>(i) * 2 + half + 1) * 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    for (int k = 0; k < 8; ++k) b[half * 8 + k] = uint8_t(z >> (8 * k));
  }
  b[6] = uint8_t((b[6] & 0x0f) | 0x40);
  b[8] = uint8_t((b[8] & 0x3f) | 0x80);
  return b;
}

// Publishes every telegram of `mix` on `raw_subject` without waiting for
// each answer, waits up to 60 s for all of them, then creates the durable
// pull consumer `durable` on `raw_stream` with explicit acknowledgements
// and `raw_subject` as its filter; `ack_wait_ns` 0 keeps the server's
// acknowledgement wait.
inline natsStatus LoadRawStream(jsCtx* js, const std::string& raw_stream,
                                const std::string& raw_subject,
                                const std::vector<RawTelegram>& mix,
                                const char* durable, int64_t ack_wait_ns = 0) {
  natsStatus s = NATS_OK;
  for (size_t i = 0; s == NATS_OK && i < mix.size(); ++i) {
    const std::string& d = mix[i].data;
    s = js_PublishAsync(js, raw_subject.c_str(), d.data(),
                        static_cast<int>(d.size()), nullptr);
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 60000;
  if (s == NATS_OK) s = js_PublishAsyncComplete(js, &po);
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = durable;
  cc.AckPolicy = js_AckExplicit;
  cc.AckWait = ack_wait_ns;
  cc.FilterSubject = raw_subject.c_str();
  jsConsumerInfo* raw_ci = nullptr;
  if (s == NATS_OK) {
    s = js_AddConsumer(&raw_ci, js, raw_stream.c_str(), &cc, nullptr, nullptr);
  }
  nats::ConsumerInfoPtr ci(raw_ci);
  return s;
}

// Binds `out` to the existing durable pull consumer `durable` on `stream`;
// NATS_NOT_FOUND when there is none.
inline natsStatus BindPullConsumer(jsCtx* js, const std::string& stream,
                                   const char* durable,
                                   nats::SubscriptionPtr& out) {
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Consumer = durable;
  natsSubscription* raw_sub = nullptr;
  const natsStatus s =
      js_PullSubscribe(&raw_sub, js, nullptr, nullptr, nullptr, &so, nullptr);
  out.reset(raw_sub);
  return s;
}

// Messages in `stream`, or -1 when its information cannot be had.
inline int64_t StreamRecords(jsCtx* js, const std::string& stream) {
  jsStreamInfo* raw = nullptr;
  if (js_GetStreamInfo(&raw, js, stream.c_str(), nullptr, nullptr) != NATS_OK) {
    return -1;
  }
  nats::StreamInfoPtr si(raw);
  return static_cast<int64_t>(si->State.Msgs);
}

// Rows in the telegram table, or -1 when the count fails.
inline long long TableRows(PGconn* pg) {
  std::unique_ptr<PGresult, decltype(&PQclear)> r(
      PQexec(pg, "SELECT count(*) FROM aviation.telegrams"), &PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return -1;
  return std::atoll(PQgetvalue(r.get(), 0, 0));
}

// Says on the go subject that process `index` is ready, then waits until
// `instances` processes have said so, for 120 s at most: NATS_TIMEOUT then,
// or the status of the publish.
inline natsStatus AwaitAllReady(jsCtx* js, const RunStreams& streams, int index,
                                int instances) {
  const std::string word = std::to_string(index);
  natsStatus s =
      js_Publish(nullptr, js, streams.go_subject.c_str(), word.data(),
                 static_cast<int>(word.size()), nullptr, nullptr);
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(120);
  while (s == NATS_OK && StreamRecords(js, streams.go_stream) < instances) {
    if (Clock::now() > give_up) s = NATS_TIMEOUT;
    std::this_thread::sleep_for(kBarrierPoll);
  }
  return s;
}

// What the consumer, the output stream and the table hold; -1 for what was
// not looked at.
struct RunState {
  bool found = false;
  int64_t pending = -1, ack_pending = -1;
  uint64_t ack_floor = 0;
  int64_t stream_records = -1;
  long long table_rows = -1;
};

// The consumer's part of RunState for the durable `durable` on `stream`;
// `found` false when its information cannot be had.
inline RunState ConsumerState(jsCtx* js, const std::string& stream,
                              const char* durable) {
  RunState st;
  jsConsumerInfo* raw = nullptr;
  if (js_GetConsumerInfo(&raw, js, stream.c_str(), durable, nullptr, nullptr) !=
      NATS_OK) {
    return st;
  }
  nats::ConsumerInfoPtr info(raw);
  st.found = true;
  st.pending = static_cast<int64_t>(info->NumPending);
  st.ack_pending = info->NumAckPending;
  st.ack_floor = info->AckFloor.Stream;
  return st;
}

// Whether the durable `durable` on `stream` has handed out every message:
// what a fetch then misses belongs to the other processes.
inline bool NothingPending(jsCtx* js, const std::string& stream,
                           const char* durable) {
  return ConsumerState(js, stream, durable).pending == 0;
}

// Where a shared run is done: the consumer `durable` on `raw_stream` has
// nothing pending or unacknowledged and has acknowledged the first `n`
// messages, `out_stream` holds `n` records, and the table, counted on `pg`,
// `n` rows more than `rows_before`.
struct RunGoal {
  jsCtx* js = nullptr;
  std::string raw_stream;
  const char* durable = nullptr;
  std::string out_stream;
  PGconn* pg = nullptr;
  long long rows_before = 0;
  int n = 0;
};

// What the process of index 0 saw of a shared run's end. `done` may be read
// while the watch runs; `done_at` and `state` only once it has returned.
struct RunEnd {
  std::atomic<bool> done{false};
  Clock::time_point done_at{};
  RunState state;
};

// Looks every kDonePoll whether `goal` is reached, while the clock is
// before `give_up` and `go_on`, when given, returns true. Once it is, sets
// end.done, with end.done_at the time of the look that found it; end.state
// is what the last look saw. Blocks: run it on a thread of its own.
inline void WatchRunEnd(const RunGoal& goal, Clock::time_point give_up,
                        RunEnd& end,
                        const std::function<bool()>& go_on = nullptr) {
  while (Clock::now() < give_up && (!go_on || go_on())) {
    const Clock::time_point now = Clock::now();
    RunState st = ConsumerState(goal.js, goal.raw_stream, goal.durable);
    if (st.found && st.pending == 0 && st.ack_pending == 0 &&
        st.ack_floor >= static_cast<uint64_t>(goal.n)) {
      st.stream_records = StreamRecords(goal.js, goal.out_stream);
      if (st.stream_records >= goal.n) {
        st.table_rows = TableRows(goal.pg) - goal.rows_before;
        if (st.table_rows >= goal.n) {
          end.done_at = now;
          end.state = st;
          end.done.store(true);
          return;
        }
      }
    }
    end.state = st;
    std::this_thread::sleep_for(kDonePoll);
  }
}

// WatchRunEnd on a thread of its own, from Start until Join.
class RunWatch {
 public:
  RunWatch() = default;
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;
  ~RunWatch() { Join(); }

  // Starts the watch; once at most.
  void Start(RunGoal goal, Clock::time_point give_up,
             std::function<bool()> go_on = nullptr) {
    thread_ = std::thread(
        [this, goal = std::move(goal), give_up, go_on = std::move(go_on)] {
          WatchRunEnd(goal, give_up, end_, go_on);
        });
  }

  // Waits for the watch to return; returns at once if it never started.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // Whether the run is done; may be asked while the watch runs.
  bool done() const { return end_.done.load(); }

  // What the watch saw; read it only after Join.
  const RunEnd& end() const { return end_; }

 private:
  RunEnd end_;
  std::thread thread_;
};

// The first lines a process of a shared run prints: the run and when this
// process began.
inline void PrintSharedRunStart(int n, const SharedRunOptions& o,
                                Clock::time_point began) {
  std::printf("telegrams=%d\ninstances=%d\nindex=%d\nstart_ns=%lld\n", n,
              o.instances, o.index, static_cast<long long>(Nanos(began)));
}

// What a loop wrote: rows new to the table, records the stream took, of
// them those it already held, and acknowledgements.
inline void PrintCounts(long long rows, long long records, long long duplicates,
                        long long acks) {
  std::printf("rows=%lld\nrecords=%lld\nduplicates=%lld\nacks=%lld\n", rows,
              records, duplicates, acks);
}

// The end of a shared run as `end` saw it, printed by the process of index
// 0 once the watch has returned.
inline void PrintRunEnd(const RunEnd& end) {
  std::printf("done=%d\ndone_ns=%lld\n", end.done.load() ? 1 : 0,
              static_cast<long long>(Nanos(end.done_at)));
  std::printf(
      "stream_records=%lld\ntable_rows=%lld\npending=%lld\n"
      "ack_pending=%lld\n",
      static_cast<long long>(end.state.stream_records), end.state.table_rows,
      static_cast<long long>(end.state.pending),
      static_cast<long long>(end.state.ack_pending));
}

}  // namespace e2ebench

#endif  // BENCH_SHARED_RUN_H_
