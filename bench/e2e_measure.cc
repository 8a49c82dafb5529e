// bench_e2e_measure: starts the service on a loaded raw stream and measures
// how long it takes until every telegram is acknowledged (the durable
// consumer has nothing pending or unacknowledged), stored (rows in
// aviation.telegrams) and published (messages in the output stream). With
// --instances K it starts K copies of the same command line in the same
// working directory, all on the one durable consumer, and times them
// together from the first delivery of any of them. With
// --stages it reads the service's debug log afterwards and splits the time
// of one telegram into parse, insert, publish and ack/fetch. Prints
// key=value lines; stops the service before it returns.
#include <fcntl.h>
#include <libpq-fe.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/infra/nats/handles.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Short against the seconds a run takes, long enough that the polling
// requests cost the servers next to nothing.
constexpr auto kPollPeriod = 2ms;

constexpr int kMaxInstances = 64;
// The running services; a slot is -1 once its process is reaped.
pid_t g_children[kMaxInstances];
int g_child_count = 0;

void StopChildren(int sig) {
  for (int i = 0; i < g_child_count; ++i) {
    if (g_children[i] > 0) kill(g_children[i], SIGKILL);
  }
  _exit(128 + sig);
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Starts `argv` in `cwd` with standard output and error appended to
// files there; the child dies with this process.
pid_t Spawn(const std::vector<std::string>& args, const std::string& cwd,
            const std::string& err_path) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int in = open("/dev/null", O_RDONLY);
  const int out =
      open((cwd + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  execv(argv[0], argv.data());
  _exit(127);
}

struct ConsumerState {
  bool found = false;
  uint64_t delivered = 0;    // deliveries, redeliveries included
  uint64_t ack_floor = 0;    // stream sequence of the ack floor
  uint64_t pending = 0;      // not yet delivered
  uint64_t ack_pending = 0;  // delivered, not yet acknowledged
  uint64_t redelivered = 0;
};

ConsumerState Consumer(jsCtx* js, const std::string& stream,
                       const std::string& consumer) {
  ConsumerState st;
  jsConsumerInfo* raw = nullptr;
  if (js_GetConsumerInfo(&raw, js, stream.c_str(), consumer.c_str(), nullptr,
                         nullptr) != NATS_OK) {
    return st;
  }
  nats::ConsumerInfoPtr ci(raw);
  st.found = true;
  st.delivered = ci->Delivered.Consumer;
  st.ack_floor = ci->AckFloor.Stream;
  st.pending = ci->NumPending;
  st.ack_pending = static_cast<uint64_t>(ci->NumAckPending);
  st.redelivered = static_cast<uint64_t>(ci->NumRedelivered);
  return st;
}

uint64_t StreamMessages(jsCtx* js, const std::string& stream) {
  jsStreamInfo* raw = nullptr;
  if (js_GetStreamInfo(&raw, js, stream.c_str(), nullptr, nullptr) != NATS_OK) {
    return 0;
  }
  nats::StreamInfoPtr si(raw);
  return si->State.Msgs;
}

// CPU time (user + system) of every thread of process `pid` so far, in
// seconds, and the largest share of one thread: the consumer's.
struct CpuTime {
  double total = 0;
  double system = 0;
  double busiest_thread = 0;
};

CpuTime ProcessCpu(pid_t pid) {
  CpuTime cpu;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold blanks: state is
    // field 3, utime 14, stime 15.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && (fields >> f); ++i) {
      if (i == 14) utime = std::atof(f.c_str());
      if (i == 15) stime = std::atof(f.c_str());
    }
    const double secs = (utime + stime) / tick;
    cpu.total += secs;
    cpu.system += stime / tick;
    cpu.busiest_thread = std::max(cpu.busiest_thread, secs);
  }
  return cpu;
}

long long Rows(PGconn* pg) {
  std::unique_ptr<PGresult, decltype(&PQclear)> r(
      PQexec(pg, "SELECT count(*) FROM aviation.telegrams"), &PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return -1;
  return std::atoll(PQgetvalue(r.get(), 0, 0));
}

// Per-stage times from the service's debug log. One telegram writes, in
// this order and all on the consumer's thread: "Processing message", the
// parse outcome, "Inserted message", "Published message"; the next
// telegram's "Processing message" follows its ack (and, after the last of
// a batch, the next fetch). The JSON log writes only the first 100 entries
// of each message per second, so only telegrams whose four entries and
// the next "Processing message" stand together count.
struct Stages {
  int samples = 0;
  double parse = 0, insert = 0, publish = 0, ack_fetch = 0;  // mean, us
  double median_total = 0;                                   // us
};

Stages ReadStages(const std::string& path) {
  struct Entry {
    std::string msg, id;
    double ts;
  };
  std::vector<Entry> log;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("ts")) continue;
    Entry e{j.value("msg", ""), "", j["ts"].get<double>()};
    if (j.contains("msg_id")) e.id = j["msg_id"].get<std::string>();
    if (j.contains("uuid")) e.id = j["uuid"].get<std::string>();
    log.push_back(std::move(e));
  }
  Stages st;
  std::vector<double> totals;
  for (size_t i = 0; i + 4 < log.size(); ++i) {
    const Entry* e = &log[i];
    const bool outcome = e[1].msg == "Message parsed successfully" ||
                         e[1].msg == "Message not parsed";
    if (e[0].msg != "Processing message" || !outcome || e[1].id != e[0].id ||
        e[2].msg != "Inserted message" || e[2].id != e[0].id ||
        e[3].msg != "Published message" || e[4].msg != "Processing message") {
      continue;
    }
    st.parse += e[1].ts - e[0].ts;
    st.insert += e[2].ts - e[1].ts;
    st.publish += e[3].ts - e[2].ts;
    st.ack_fetch += e[4].ts - e[3].ts;
    totals.push_back(e[4].ts - e[0].ts);
    ++st.samples;
  }
  if (st.samples > 0) {
    const double k = 1e6 / st.samples;
    st.parse *= k;
    st.insert *= k;
    st.publish *= k;
    st.ack_fetch *= k;
    std::nth_element(totals.begin(), totals.begin() + totals.size() / 2,
                     totals.end());
    st.median_total = totals[totals.size() / 2] * 1e6;
  }
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the service on a loaded stream and times it",
               "bench_e2e_measure"};
  std::string nats_url, pg_url, stream, consumer, out_stream, cwd;
  int n = 0;
  int instances = 1;
  int timeout_s = 300;
  bool stages = false;
  std::vector<std::string> command;
  app.add_option("--nats", nats_url, "NATS URL")->required();
  app.add_option("--pg", pg_url, "PostgreSQL URL")->required();
  app.add_option("--stream", stream, "raw stream")->required();
  app.add_option("--consumer", consumer, "service's durable consumer")
      ->required();
  app.add_option("--out-stream", out_stream, "stream of published records")
      ->required();
  app.add_option("-n", n, "telegrams loaded")->required();
  app.add_option("--cwd", cwd, "service's working directory")->required();
  app.add_option("--instances", instances,
                 "copies of the service on the one consumer")
      ->check(CLI::Range(1, kMaxInstances));
  app.add_option("--timeout", timeout_s, "seconds before giving up");
  app.add_flag("--stages", stages, "split the time per stage (debug log)");
  app.add_option("command", command, "service command line")->required();
  CLI11_PARSE(app, argc, argv);

  natsConnection* raw_nc = nullptr;
  natsStatus s = natsConnection_ConnectTo(&raw_nc, nats_url.c_str());
  nats::ConnectionPtr nc(raw_nc);
  jsCtx* raw_js = nullptr;
  if (s == NATS_OK) s = natsConnection_JetStream(&raw_js, nc.get(), nullptr);
  nats::JsCtxPtr js(raw_js);
  if (s != NATS_OK) {
    std::fprintf(stderr, "bench_e2e_measure: NATS: %s\n",
                 natsStatus_GetText(s));
    return 1;
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> pg(PQconnectdb(pg_url.c_str()),
                                                  &PQfinish);
  if (PQstatus(pg.get()) != CONNECTION_OK) {
    std::fprintf(stderr, "bench_e2e_measure: cannot connect to PostgreSQL\n");
    return 1;
  }
  const long long rows_before = Rows(pg.get());
  const uint64_t published_before = StreamMessages(js.get(), out_stream);

  signal(SIGINT, StopChildren);
  signal(SIGTERM, StopChildren);
  // The first instance logs to service.log (the one --stages reads), the
  // others to service.2.log and so on.
  const std::string err_path = cwd + "/service.log";
  const Clock::time_point spawned = Clock::now();
  for (int i = 0; i < instances; ++i) {
    const std::string path =
        i == 0 ? err_path : cwd + "/service." + std::to_string(i + 1) + ".log";
    const pid_t pid = Spawn(command, cwd, path);
    if (pid < 0) {
      std::perror("bench_e2e_measure: fork");
      StopChildren(0);
    }
    g_children[g_child_count++] = pid;
  }
  // CPU time of all the instances together; the busiest thread of any.
  auto cpu_of_all = [] {
    CpuTime sum;
    for (int i = 0; i < g_child_count; ++i) {
      const CpuTime one = ProcessCpu(g_children[i]);
      sum.total += one.total;
      sum.system += one.system;
      sum.busiest_thread = std::max(sum.busiest_thread, one.busiest_thread);
    }
    return sum;
  };

  const Clock::time_point deadline = spawned + std::chrono::seconds(timeout_s);
  Clock::time_point first{}, done{};
  CpuTime cpu_first, cpu_done;
  ConsumerState cs;
  uint64_t published = 0;
  long long rows = 0;
  std::string failure;
  while (true) {
    const Clock::time_point now = Clock::now();
    int wstatus = 0;
    for (int i = 0; i < g_child_count && failure.empty(); ++i) {
      if (waitpid(g_children[i], &wstatus, WNOHANG) == g_children[i]) {
        g_children[i] = -1;
        failure = "a service exited early; see the logs in " + cwd;
      }
    }
    if (!failure.empty()) break;
    if (now > deadline) {
      failure = "timed out";
      break;
    }
    cs = Consumer(js.get(), stream, consumer);
    if (cs.found && cs.delivered > 0 && first == Clock::time_point{}) {
      first = now;
      cpu_first = cpu_of_all();
    }
    const bool acked = cs.found && cs.pending == 0 && cs.ack_pending == 0 &&
                       cs.ack_floor >= static_cast<uint64_t>(n);
    if (acked) {
      published = StreamMessages(js.get(), out_stream) - published_before;
      if (published >= static_cast<uint64_t>(n)) {
        rows = Rows(pg.get()) - rows_before;
        if (rows >= n) {
          done = now;
          cpu_done = cpu_of_all();
          break;
        }
      }
    }
    std::this_thread::sleep_for(kPollPeriod);
  }

  for (int i = 0; i < g_child_count; ++i) {
    if (g_children[i] > 0) kill(g_children[i], SIGTERM);
  }
  for (int i = 0; i < g_child_count; ++i) {
    if (g_children[i] <= 0) continue;
    int wstatus = 0;
    for (int k = 0; k < 200 && waitpid(g_children[i], &wstatus, WNOHANG) == 0;
         ++k) {
      std::this_thread::sleep_for(10ms);
    }
    kill(g_children[i], SIGKILL);
    waitpid(g_children[i], &wstatus, 0);
    g_children[i] = -1;
  }
  if (!failure.empty()) {
    std::fprintf(stderr,
                 "bench_e2e_measure: %s (delivered %llu, acked to %llu, "
                 "published %llu, rows %lld)\n",
                 failure.c_str(), static_cast<unsigned long long>(cs.delivered),
                 static_cast<unsigned long long>(cs.ack_floor),
                 static_cast<unsigned long long>(published), rows);
    return 1;
  }

  const double busy = Seconds(done - first);
  std::printf(
      "telegrams=%d\ninstances=%d\nstartup_s=%.3f\nbusy_s=%.3f\nrate=%.1f\n", n,
      instances, Seconds(first - spawned), busy, n / busy);
  std::printf("rows=%lld\npublished=%llu\ndeliveries=%llu\nredelivered=%llu\n",
              rows, static_cast<unsigned long long>(published),
              static_cast<unsigned long long>(cs.delivered),
              static_cast<unsigned long long>(cs.redelivered));
  // Clock ticks are coarse (10 ms), which is fine over runs of seconds.
  std::printf("cpu_us=%.1f\nsystem_cpu_us=%.1f\nconsumer_cpu_us=%.1f\n",
              (cpu_done.total - cpu_first.total) / n * 1e6,
              (cpu_done.system - cpu_first.system) / n * 1e6,
              (cpu_done.busiest_thread - cpu_first.busiest_thread) / n * 1e6);
  if (stages) {
    const Stages st = ReadStages(err_path);
    std::printf(
        "stage_samples=%d\nstage_parse_us=%.1f\nstage_insert_us=%.1f\n"
        "stage_publish_us=%.1f\nstage_ackfetch_us=%.1f\n"
        "stage_median_total_us=%.1f\n",
        st.samples, st.parse, st.insert, st.publish, st.ack_fetch,
        st.median_total);
  }
  return 0;
}
