// Telegrams per second through the consumer: fetch, parse, publish with the
// stream's acknowledgement, and ack, with a store that does nothing; next to
// the rate of bare publish-with-ack calls on the same server in the same run.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "bench/file_stream.h"
#include "internal/app/processor.h"
#include "internal/infra/nats/consumer/consumer.h"
#include "internal/infra/nats/handles.h"
#include "internal/infra/nats/jetstream.h"
#include "internal/infra/nats/publisher.h"
#include "internal/parsers/aviation_parser.h"
#include "pkg/utils/log.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;

// One iteration's load. With BatchSize 50 it takes at least 100 full batches, and the bare publish
// benchmark uses the same number as its iteration count.
constexpr int kTelegramsPerRun = 5000;

// Built on first use and returned by reference, so the separate data() and size() calls at the
// publish site refer to one string that outlives every benchmark.
const std::string& Telegram() {
  static const std::string t =
      "ZCZC QXA123 141230\nFF EGLLZPZX LFPGZPZX\n141229 KJFKZOZX\n"
      "(FPL-ABC123-IS\n-A320/M-SDE2E3FGHIJ1RWY/LB1\n-ZZAA0800\n"
      "-N0450F330 DCT PNT1 DCT\n-ZZBB0200 ZZCC\n"
      "-PBN/A1B1 NAV/RNVD1 REG/B1234 EET/ZZXX0130 SEL/ABCD PER/C RIF/PNT2 ZZDD "
      "RMK/TEST FLIGHT)\nNNNN\n";
  return t;
}

class TelegramParser : public adapter::Parser {
 public:
  std::unique_ptr<domain::ParsedMessage> Parse(std::string_view raw) override {
    return std::make_unique<domain::ParsedMessage>(
        parsers::Parse(raw, utils::ProcessDiagnostics()));
  }
};

// Both inserts succeed at once without touching a database, so the consumer's measured rate leaves
// storage cost out.
class NullRepository : public adapter::Repository {
 public:
  core::Status InsertOne(std::stop_token,
                         const domain::ParsedMessage&) override {
    return core::Ok();
  }
  core::Status InsertBatch(std::stop_token,
                           std::span<const domain::ParsedMessage>) override {
    return core::Ok();
  }
};

logging::LoggerOptions QuietLogger() {
  logging::LoggerOptions o;
  o.level = logging::Level::kInfo;  // what the service writes
  o.writer = [](std::string_view) {};
  return o;
}

// A stream for the raw telegrams and one for the published records, each
// with a name of its own.
struct World {
  World() : logger(QuietLogger()) {
    // One unique name feeds both streams, the consumer and the topics, so worlds sharing a server
    // don't read each other's messages. A name N gives the wildcard N.raw.>, which matches the
    // N.raw.in the benchmark publishes on.
    const std::string name = testsupport::UniqueName("BENCH");
    cfg.NATS.URL = testsupport::SharedNatsUrl();
    cfg.NATS.Stream = name;
    cfg.NATS.Consumer = name + "_c";
    cfg.Subscription.Topic = name + ".raw.>";
    cfg.Publisher.Topic = "out_" + name + ".parsed";
    cfg.App.BatchSize = 50;
    cfg.App.BatchTimeout = 100ms;
    cfg.Timeouts.Server = 2s;
    cfg.Timeouts.ReconnectWait = 2s;
    cfg.Timeouts.AckWait = 30s;
    auto j = nats::ProvideJetStream(cfg, logger);
    if (!j) {
      std::fprintf(stderr, "%s\n", j.error().Message().c_str());
      std::exit(1);
    }
    js = std::move(*j);
    const std::string out_subject = cfg.Publisher.Topic;
    const std::string out_name = "OUT_" + name;
    if (e2ebench::AddFileStream(js->ctx(), out_name, out_subject) != NATS_OK) {
      std::fprintf(stderr, "output stream: %s\n", nats_GetLastError(nullptr));
      std::exit(1);
    }
  }

  // Members are destroyed in reverse order, so js goes before the cfg and logger it was created
  // with; keep it declared last.
  logging::Logger logger;
  config::Config cfg;
  std::unique_ptr<nats::JetStream> js;
};

// Highest stream sequence below which the durable consumer has no unacknowledged message. A failed
// lookup gives 0, which a polling caller sees as no progress yet.
uint64_t AckFloor(jsCtx* js, const config::Config& cfg) {
  jsConsumerInfo* ci = nullptr;
  if (js_GetConsumerInfo(&ci, js, cfg.NATS.Stream.c_str(),
                         cfg.NATS.Consumer.c_str(), nullptr,
                         nullptr) != NATS_OK) {
    return 0;
  }
  nats::ConsumerInfoPtr info(ci);
  return info->AckFloor.Stream;
}

void BM_ConsumeParsePublishAck(benchmark::State& state) {
  World w;
  TelegramParser parser;
  NullRepository repo;
  auto publisher = nats::ProvidePublisher(*w.js, w.cfg, w.logger);
  auto processor = app::NewMessageProcessor(parser, repo, *publisher, w.logger);
  auto consumer = nats::ProvideConsumer(*w.js, *processor, w.cfg, w.logger);
  if (!consumer) {
    state.SkipWithError(consumer.error().Message().c_str());
    return;
  }
  const std::string subject = w.cfg.NATS.Stream + ".raw.in";
  // Runs on across iterations because stream sequences do too: on the new stream the three
  // iterations wait for 5000, 10000 and 15000.
  uint64_t published = 0;
  for (auto _ : state) {
    for (int i = 0; i < kTelegramsPerRun; ++i) {
      js_PublishAsync(w.js->ctx(), subject.c_str(), Telegram().data(),
                      static_cast<int>(Telegram().size()), nullptr);
    }
    // Async publishes return before the server has stored them. Waiting here, for up to 30
    // seconds, keeps loading the stream out of the timed part.
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 30000;
    js_PublishAsyncComplete(w.js->ctx(), &po);
    published += kTelegramsPerRun;

    const auto began = std::chrono::steady_clock::now();
    std::jthread run(
        [&](std::stop_token stop) { (void)(*consumer)->Start(stop); });
    // The floor moves only over an unbroken run of acks, so reaching the total means every
    // telegram so far was acknowledged, not just the last one. The 1 ms poll adds little to a run
    // of 5000.
    while (AckFloor(w.js->ctx(), w.cfg) < published) {
      std::this_thread::sleep_for(1ms);
    }
    // Taken before the stop request, so shutting the consumer down isn't timed. The jthread then
    // joins at the end of the loop body, which keeps two Start calls from overlapping.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
            .count());
    run.request_stop();
  }
  state.SetItemsProcessed(state.iterations() * kTelegramsPerRun);
  state.SetLabel("telegrams/s = items_per_second");
}
// Manual time makes the library use the value from SetIterationTime; otherwise publishing the
// input and joining the thread would count too.
BENCHMARK(BM_ConsumeParsePublishAck)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_BarePublishWithAck(benchmark::State& state) {
  World w;
  // Parsed and serialised once outside the loop, so the iterations time the publish call alone.
  const std::string payload =
      parsers::Parse(Telegram(), utils::ProcessDiagnostics()).ToJson();
  for (auto _ : state) {
    // The null ack argument only declines the details; js_Publish still blocks until the stream
    // acknowledges.
    natsStatus s = js_Publish(
        nullptr, w.js->ctx(), w.cfg.Publisher.Topic.c_str(), payload.data(),
        static_cast<int>(payload.size()), nullptr, nullptr);
    if (s != NATS_OK) {
      state.SkipWithError(nats_GetLastError(nullptr));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Most of each call is spent waiting for the server, so a rate based on CPU time would come out
// far too high.
BENCHMARK(BM_BarePublishWithAck)->Iterations(kTelegramsPerRun)->UseRealTime();

// The parse step alone, for the share of parsing in the consumer's rate.
void BM_ParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        parsers::Parse(Telegram(), utils::ProcessDiagnostics()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseOnly);

}  // namespace

BENCHMARK_MAIN();
