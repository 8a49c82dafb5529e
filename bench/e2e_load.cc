// bench_e2e_load: creates the raw telegram stream and the stream that keeps
// the service's published records, then loads the seeded telegram mix onto
// the raw stream, each message with a fresh UUID in "Nats-Msg-Id". Prints
// what it loaded as key=value lines.
#include <fcntl.h>
#include <nats/nats.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>
#include <string>

#include "bench/e2e_mix.h"
#include "bench/file_stream.h"
#include "internal/core/uuid.h"
#include "internal/infra/nats/handles.h"
#include "internal/parsers/aviation_parser.h"
#include "internal/parsers/regex.h"
#include "pkg/utils/log.h"

namespace {

// The raw stream as the service itself would create it, so that its own
// create call finds the same configuration.
constexpr int64_t kRawMaxAgeNs = 86400000000000;

// Returns 1 so that main can report and leave in one statement. The second text is the NATS
// client's own detail for the last error on this thread, so the call belongs right after the
// failing one.
int Fail(const char* what, natsStatus s) {
  std::fprintf(stderr, "bench_e2e_load: %s: %s (%s)\n", what,
               natsStatus_GetText(s), nats_GetLastError(nullptr));
  return 1;
}

}  // namespace

// Parses the whole mix locally before it connects. A telegram that does not parse as its kind is
// only counted, never held back from the stream, while any NATS error ends the run with status 1.
int main(int argc, char** argv) {
  CLI::App app{"Loads the end-to-end benchmark's telegrams", "bench_e2e_load"};
  std::string url, stream, filter, subject, out_stream, out_subject;
  std::string flight_stream, flight_subject;
  int n = 20000;
  uint64_t seed = 1;
  app.add_option("--nats", url, "NATS URL")->required();
  app.add_option("--stream", stream, "raw stream name")->required();
  app.add_option("--filter", filter, "raw stream subject, e.g. x.raw.>")
      ->required();
  app.add_option("--subject", subject, "subject to publish on")->required();
  app.add_option("--out-stream", out_stream, "stream of published records")
      ->required();
  app.add_option("--out-subject", out_subject, "service's publish subject")
      ->required();
  app.add_option("--flight-stream", flight_stream,
                 "stream of published flight changes (with --flight-subject)");
  app.add_option("--flight-subject", flight_subject,
                 "service's flight change subject");
  // The check for a positive number also keeps the means printed at the end from dividing by zero.
  app.add_option("-n", n, "telegrams")->check(CLI::PositiveNumber);
  app.add_option("--seed", seed, "seed of the mix");
  bool show_unparsed = false;
  app.add_flag("--show-unparsed", show_unparsed,
               "print each telegram that does not parse as its kind");
  CLI11_PARSE(app, argc, argv);

  parsers::TuneAllocatorForMatching();
  // The envelope warnings of the non-telegrams are no output of this tool.
  utils::SetDiagnosticStdoutFd(open("/dev/null", O_WRONLY | O_CLOEXEC));

  // The whole mix stays in memory because it is walked twice: here for the counts, later for
  // publishing.
  const std::vector<e2ebench::RawTelegram> mix = e2ebench::MakeMix(n, seed);
  std::map<std::string, int> made, parsed;
  std::map<std::string, size_t> kind_bytes;
  size_t bytes = 0;
  for (const e2ebench::RawTelegram& t : mix) {
    // Non-telegrams carry an empty kind; "none" gives their output keys a readable suffix, as in
    // kind_none.
    const std::string kind = t.kind.empty() ? "none" : t.kind;
    ++made[kind];
    const domain::ParsedMessage m =
        parsers::Parse(t.data, utils::ProcessDiagnostics());
    // A parse counts only if the category matches too, so a DEP read as an ARR adds to made but
    // not to parsed.
    if (m.Parsed && m.Category == t.kind) {
      ++parsed[kind];
    } else if (show_unparsed && !t.kind.empty()) {
      std::fprintf(stderr, "not parsed as %s (%s):\n%s\n", t.kind.c_str(),
                   m.Comments.c_str(), t.data.c_str());
    }
    bytes += t.data.size();
    kind_bytes[kind] += t.data.size();
  }

  // From here s carries the first failure forward and each later step runs only on NATS_OK.
  // Handles are wrapped even after a failure, so every return path releases what was created.
  natsOptions* raw_opts = nullptr;
  natsStatus s = natsOptions_Create(&raw_opts);
  nats::OptionsPtr opts(raw_opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts.get(), url.c_str());
  // Room for every telegram in flight at once.
  if (s == NATS_OK) s = natsOptions_SetMaxPendingMsgs(opts.get(), 1 << 20);
  natsConnection* raw_nc = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&raw_nc, opts.get());
  nats::ConnectionPtr nc(raw_nc);
  if (s != NATS_OK) return Fail("connect", s);
  jsOptions jo;
  jsOptions_Init(&jo);
  // Bounds the unacknowledged messages: with 4096 outstanding, the next asynchronous publish has
  // to wait for room.
  jo.PublishAsync.MaxPending = 4096;
  jsCtx* raw_js = nullptr;
  s = natsConnection_JetStream(&raw_js, nc.get(), &jo);
  nats::JsCtxPtr js(raw_js);
  if (s != NATS_OK) return Fail("JetStream context", s);

  // The streams must exist before the publish loop, since JetStream acknowledges a message only if
  // some stream covers its subject. The age limit of 86400000000000 ns is 24 hours.
  if ((s = e2ebench::AddFileStream(js.get(), stream, filter, kRawMaxAgeNs)) !=
      NATS_OK) {
    return Fail("raw stream", s);
  }
  if ((s = e2ebench::AddFileStream(js.get(), out_stream, out_subject)) !=
      NATS_OK) {
    return Fail("output stream", s);
  }
  // Without a flight stream name the assignment is skipped and s keeps the NATS_OK of the call
  // before.
  if (!flight_stream.empty() &&
      (s = e2ebench::AddFileStream(js.get(), flight_stream, flight_subject)) !=
          NATS_OK) {
    return Fail("flight stream", s);
  }

  for (const e2ebench::RawTelegram& t : mix) {
    natsMsg* raw_msg = nullptr;
    // The client copies the payload, so the message does not depend on the mix entry. The length
    // is passed explicitly.
    s = natsMsg_Create(&raw_msg, subject.c_str(), nullptr, t.data.data(),
                       static_cast<int>(t.data.size()));
    nats::MsgPtr msg(raw_msg);
    if (s == NATS_OK) {
      // JetStream drops a message whose ID it has seen within the duplicate window. Fresh IDs keep
      // telegrams with equal text from being merged, which would upset the count below.
      s = natsMsgHeader_Set(msg.get(), "Nats-Msg-Id",
                            core::NewUuidV4().c_str());
    }
    // On success the client owns the message.
    if (s == NATS_OK) s = js_PublishMsgAsync(js.get(), &raw_msg, nullptr);
    // Without the release the handle would destroy a message the client already owns. After a
    // failed publish the handle keeps it and frees it on return.
    if (s == NATS_OK) (void)msg.release();
    if (s != NATS_OK) return Fail("publish", s);
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  // In milliseconds, so the wait for all outstanding acknowledgements ends after one minute.
  po.MaxWait = 60000;
  if ((s = js_PublishAsyncComplete(js.get(), &po)) != NATS_OK) {
    return Fail("publish acknowledgements", s);
  }

  jsStreamInfo* raw_si = nullptr;
  s = js_GetStreamInfo(&raw_si, js.get(), stream.c_str(), nullptr, nullptr);
  nats::StreamInfoPtr si(raw_si);
  if (s != NATS_OK) return Fail("stream info", s);
  // The count must match exactly: 19999 or 20001 messages for n=20000 both fail. bench_e2e_measure
  // compares the consumer's progress with the same n.
  if (si->State.Msgs != static_cast<uint64_t>(n)) {
    std::fprintf(stderr, "bench_e2e_load: stream %s holds %llu, not %d\n",
                 stream.c_str(),
                 static_cast<unsigned long long>(si->State.Msgs), n);
    return 1;
  }

  std::printf("loaded=%d\nmean_bytes=%.0f\n", n,
              static_cast<double>(bytes) / n);
  // Only kinds that were drawn appear, so count is at least 1. Indexing parsed yields 0 for a kind
  // that never parsed.
  for (const auto& [kind, count] : made) {
    std::printf("kind_%s=%d\nparsed_%s=%d\nbytes_%s=%.0f\n", kind.c_str(),
                count, kind.c_str(), parsed[kind], kind.c_str(),
                static_cast<double>(kind_bytes[kind]) / count);
  }
  return 0;
}
