// telegram-watch: shows the parsed telegram records that the service
// publishes, and sets up the stream that stores them.
#include <nats/nats.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>

#include "internal/infra/nats/handles.h"
#include "internal/infra/version_info/version_info.h"
#include "tools/tool_nats.h"

namespace {

// Connects to the server and then does one of two jobs. With --create it looks the stream up, adds
// it if it is missing, and ends. Otherwise it chooses a starting point, subscribes through an
// ordered consumer and copies records to standard output, one per line, until the backlog runs dry
// or, when following, until an error. Notices and errors go to standard error, so standard output
// can be piped as pure records.
int Run(int argc, char** argv) {
  CLI::App app{
      "Prints the parsed telegram records stored by the stream STREAM (one\n"
      "JSON record a line, oldest first), and with --follow keeps printing\n"
      "new ones. --last N starts at the stream's last N records instead of\n"
      "its oldest; --new prints only records published after the tool\n"
      "starts, and keeps following. While it follows, a line on standard\n"
      "error says from where. With --create it makes sure STREAM exists and "
      "stores\n"
      "SUBJECT (the service's publisher.topic), creating it when missing,\n"
      "and exits. Its duplicate window (--duplicate-window) bounds how\n"
      "long a record published again under the same identifier is stored\n"
      "once: make it longer than the longest outage of the service.",
      "telegram-watch"};
  std::string server = "nats://127.0.0.1:14222";
  std::string subject = "parsed.telegram";
  std::string stream = "PARSED";
  bool create = false;
  bool follow = false;
  bool only_new = false;
  // Zero stands for "not given"; the check on the option rejects an explicit 0, so the two cannot
  // be confused.
  uint64_t last = 0;
  int timeout_ms = 5000;
  int duplicate_window_s = 120;
  app.add_option("-s,--server", server, "NATS server URL")
      ->envname("NATS_URL")
      ->capture_default_str();
  app.add_option("-t,--subject", subject, "subject of the parsed records")
      ->capture_default_str();
  app.add_option("--stream", stream, "stream that stores the parsed records")
      ->capture_default_str();
  app.add_flag("--create", create, "create the stream when missing and exit");
  app.add_option("--duplicate-window", duplicate_window_s,
                 "with --create: seconds within which a record published "
                 "again is stored once")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_flag("-f,--follow", follow, "keep waiting for new records");
  CLI::Option* new_opt =
      app.add_flag("--new", only_new,
                   "follow only the records published after the tool starts");
  // Excludes --new because the two name different starting points.
  app.add_option("--last", last,
                 "start with the stream's last N records (then follow with "
                 "--follow)")
      ->check(CLI::PositiveNumber)
      ->excludes(new_opt);
  app.add_flag_callback(
      "--version",
      [] {
        std::fputs(version_info::VersionText("telegram-watch").c_str(), stdout);
        throw CLI::Success();
      },
      "print the version, the build's revision and the client libraries' "
      "versions, and exit");
  app.add_option("--timeout", timeout_ms, "milliseconds to wait for the server")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  auto connection = tools::ConnectTool(server, timeout_ms);
  if (!connection) {
    std::fprintf(stderr, "telegram-watch: %s\n",
                 connection.error().Message().c_str());
    return 1;
  }
  const nats::ClientErrors& errors = (*connection)->errors;
  jsCtx* js = (*connection)->js.get();
  natsStatus s = NATS_OK;

  if (create) {
    jsStreamInfo* raw_info = nullptr;
    jsErrCode jerr = jsErrCode(0);
    s = js_GetStreamInfo(&raw_info, js, stream.c_str(), nullptr, &jerr);
    nats::StreamInfoPtr info(raw_info);
    // Running --create again is therefore harmless to scripts: a stream that is already there
    // gives status 0 and is not changed.
    if (s == NATS_OK) return 0;
    // Creation goes ahead only when the server says the stream does not exist. After a timeout or
    // another error that is unknown, so the run ends.
    if (s != NATS_NOT_FOUND) {
      std::fprintf(stderr, "telegram-watch: cannot look up stream %s: %s\n",
                   stream.c_str(),
                   errors.FromStatus(s, jerr).Message().c_str());
      return 1;
    }
    jsStreamConfig cfg;
    // Fills in the library's defaults, so it has to come before the assignments below, which it
    // would otherwise overwrite.
    jsStreamConfig_Init(&cfg);
    // The configuration only points at this array and at the option strings; they must stay alive
    // until js_AddStream returns.
    const char* subjects[] = {subject.c_str()};
    cfg.Name = stream.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    // Nanoseconds: 86400 seconds times 1000000000 is one day, after which the stream drops a
    // record.
    cfg.MaxAge = 86400LL * 1000000000LL;
    // Widened before multiplying, since even the default of 120 seconds is 120000000000
    // nanoseconds, too much for 32 bits. The server does not accept a window longer than the
    // maximum age, which puts the upper limit at 86400 seconds.
    cfg.Duplicates = static_cast<int64_t>(duplicate_window_s) * 1000000000LL;
    jsStreamInfo* raw_created = nullptr;
    s = js_AddStream(&raw_created, js, &cfg, nullptr, &jerr);
    nats::StreamInfoPtr created(raw_created);
    if (s != NATS_OK) {
      std::fprintf(stderr, "telegram-watch: cannot create stream %s: %s\n",
                   stream.c_str(),
                   errors.FromStatus(s, jerr).Message().c_str());
      return 1;
    }
    std::fprintf(stderr, "telegram-watch: created stream %s on %s\n",
                 stream.c_str(), subject.c_str());
    return 0;
  }

  // New records may take a while to arrive; without following, the loop below would end at its
  // first quiet second.
  if (only_new) follow = true;
  // An ordered, ephemeral consumer: nothing is left behind on the server
  // when the tool ends.
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Ordered = true;
  // The starting point unless --last replaces it below. Because --last excludes --new, that block
  // only ever replaces js_DeliverAll.
  so.Config.DeliverPolicy = only_new ? js_DeliverNew : js_DeliverAll;
  jsErrCode jerr = jsErrCode(0);
  if (last > 0) {
    // The last N by sequence: exact for a stream that stores only SUBJECT,
    // as the service's output stream does.
    jsStreamInfo* raw_info = nullptr;
    s = js_GetStreamInfo(&raw_info, js, stream.c_str(), nullptr, &jerr);
    nats::StreamInfoPtr info(raw_info);
    if (s != NATS_OK) {
      std::fprintf(stderr, "telegram-watch: cannot look up stream %s: %s\n",
                   stream.c_str(),
                   errors.FromStatus(s, jerr).Message().c_str());
      return 1;
    }
    const uint64_t last_seq = info->State.LastSeq;
    // With a last sequence of 100 and --last 10 the start is 91, so 91 to 100 are ten records;
    // with both equal to 10 it is 1. If more are asked for than the last sequence, the unsigned
    // subtraction would wrap around, so the policy stays at delivering everything, which also
    // covers an empty stream.
    if (last_seq >= last) {
      so.Config.DeliverPolicy = js_DeliverByStartSequence;
      so.Config.OptStartSeq = last_seq - last + 1;
    }
  }
  natsSubscription* raw_sub = nullptr;
  // A synchronous subscription: records are handed over when the loop below asks for them, so
  // printing needs no callback or locking.
  s = js_SubscribeSync(&raw_sub, js, subject.c_str(), nullptr, &so, &jerr);
  nats::SubscriptionPtr sub(raw_sub);
  if (s != NATS_OK) {
    std::fprintf(stderr, "telegram-watch: cannot read stream %s: %s\n",
                 stream.c_str(), errors.FromStatus(s, jerr).Message().c_str());
    return 1;
  }
  // Printed after the subscription succeeded, so whoever waits for this line can publish and
  // expect the record to be shown.
  if (follow) {
    std::fprintf(stderr, "telegram-watch: following %s on stream %s%s\n",
                 subject.c_str(), stream.c_str(),
                 only_new   ? ", new records only"
                 : last > 0 ? ", from its last records"
                            : ", from its oldest record");
  }
  for (;;) {
    natsMsg* raw_msg = nullptr;
    // When following, the minute is just a wake-up interval and a timeout leads to another wait.
    // Otherwise one second without a record is taken as the end of the backlog and the tool exits
    // with 0.
    s = natsSubscription_NextMsg(&raw_msg, sub.get(), follow ? 60000 : 1000);
    // Owned by this pass of the loop, so a long run of --follow does not pile up messages.
    nats::MsgPtr msg(raw_msg);
    if (s == NATS_TIMEOUT) {
      if (follow) continue;
      return 0;
    }
    if (s != NATS_OK) {
      std::fprintf(stderr, "telegram-watch: %s\n",
                   errors.FromStatus(s).Message().c_str());
      return 1;
    }
    // Written by length, because a message payload is not a zero-terminated string. The newline
    // that separates records is added here.
    std::fwrite(natsMsg_GetData(msg.get()), 1,
                static_cast<size_t>(natsMsg_GetDataLength(msg.get())), stdout);
    std::fputc('\n', stdout);
    // Into a pipe or file, standard output is buffered in blocks; without a flush per record, a
    // reader behind --follow could wait long for one that has already arrived.
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The status is kept aside so that the library is closed after Run has released its subscription
  // and connection.
  const int rc = Run(argc, argv);
  nats_Close();
  return rc;
}
