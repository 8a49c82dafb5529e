// telegram-publish: replays raw telegrams onto the telegram stream, the way
// an upstream feed delivers them, for operators and tests.
#include <fmt/format.h>
#include <nats/nats.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/core/uuid.h"
#include "internal/infra/nats/handles.h"
#include "internal/infra/version_info/version_info.h"
#include "tools/telegram_files.h"
#include "tools/tool_nats.h"

namespace {

// Reads the inputs into memory first, then connects and publishes the telegrams one at a time
// through JetStream, waiting for an acknowledgement before the next. A file that cannot be read or
// a telegram that fails to publish is reported and turns the exit status to 1, but the rest still
// go out; a failed connection ends the run. Progress shares standard error with the messages and
// may share a terminal with the result lines, so its line is wiped before a result is printed and
// redrawn afterwards.
struct Telegram {
  std::string origin;  // file name, with "#k" for the k-th of a split file
  std::string data;
};

// "N per second", or "- per second" when no time could be measured.
std::string RateText(int count, double seconds) {
  // Keeps a zero elapsed time out of the division. As an example, 50 telegrams in 0.2 seconds give
  // "250 per second".
  if (seconds <= 0) return "- per second";
  return fmt::format("{:.0f} per second", count / seconds);
}

// The elapsed time of the run and, on a terminal, a progress line on
// standard error redrawn at most a few times a second.
class Progress {
 public:
  // The clock starts here, so reading the files and connecting are not part of the reported time
  // if the object is made just before publishing.
  Progress(std::size_t total, bool terminal)
      : total_(total), terminal_(terminal), start_(Clock::now()) {}

  // Does nothing off a terminal, so drawn_ stays false and Clear writes nothing either. While the
  // line is on screen, a call 150 ms after the last drawing is skipped and one after 210 ms
  // redraws.
  void Update(int published) {
    if (!terminal_) return;
    const Clock::time_point now = Clock::now();
    // Redrawn when wiped, otherwise a few times a second.
    if (drawn_ && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    drawn_ = true;
    // The carriage return and erase sequence overwrite the old line in place; without a newline
    // the cursor stays on it for the next redraw.
    std::fprintf(stderr, "\r\033[Ktelegram-publish: %d of %zu, %s", published,
                 total_, RateText(published, Elapsed()).c_str());
  }

  // Wipes the progress line so that the summary stands alone.
  void Clear() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    // Forgetting the drawing lets the next Update draw at once, whatever the time since the last
    // one.
    drawn_ = false;
  }

  double Elapsed() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::size_t total_;
  bool terminal_;
  Clock::time_point start_;
  // Read only while drawn_ is true, so it needs no starting value of its own.
  Clock::time_point last_;
  bool drawn_ = false;  // the line is on the screen now
};

int Run(int argc, char** argv) {
  CLI::App app{
      "Publishes raw telegrams onto the telegram stream through JetStream.\n"
      "Each FILE holds one telegram (its bytes exactly), or, with --split, a\n"
      "stream of telegrams cut after each line that is exactly \"NNNN\" (a\n"
      "line that holds it among other text does not cut); \"-\" reads\n"
      "standard input. Every telegram gets a fresh UUID (or --id) in the\n"
      "\"Nats-Msg-Id\" header, and the tool waits for the stream's\n"
      "acknowledgement of each one. Standard output has a line per telegram\n"
      "(origin, identifier, stream and sequence); standard error a progress\n"
      "line while it runs on a terminal, and at the end how many were\n"
      "published, in how long and at what rate. Exit status 0 when all were\n"
      "published, 1 otherwise.",
      "telegram-publish"};
  std::string server = "nats://127.0.0.1:14222";
  std::string subject = "telegram.raw.in";
  std::string id;
  bool split = false;
  int timeout_ms = 5000;
  std::vector<std::string> files;
  app.add_option("-s,--server", server,
                 "NATS server URL (several may be comma-separated)")
      ->envname("NATS_URL")
      ->capture_default_str();
  app.add_option("-t,--subject", subject,
                 "subject to publish on; it must be stored by a stream")
      ->capture_default_str();
  app.add_option("--id", id,
                 "message identifier for the \"Nats-Msg-Id\" header instead of "
                 "a fresh UUID (one telegram only)");
  app.add_flag("--split", split,
               "cut each input after every line that is exactly \"NNNN\"");
  app.add_option("--timeout", timeout_ms,
                 "milliseconds to wait for the connection and for each "
                 "acknowledgement")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("FILE", files, "telegram files, or - for standard input")
      ->required();
  app.add_flag_callback(
      "--version",
      [] {
        std::fputs(version_info::VersionText("telegram-publish").c_str(),
                   stdout);
        throw CLI::Success();
      },
      "print the version, the build's revision and the client libraries' "
      "versions, and exit");
  CLI11_PARSE(app, argc, argv);

  int status = 0;
  // Filled completely before connecting, so a wrong --id or an empty set of telegrams ends the run
  // without contacting the server.
  std::vector<Telegram> telegrams;
  for (const std::string& file : files) {
    auto data = tools::ReadInput(file);
    if (!data) {
      std::fprintf(stderr, "telegram-publish: %s\n",
                   data.error().Message().c_str());
      // Remembered until the end: the run returns 1 even if the telegrams from the other files are
      // all published.
      status = 1;
      continue;
    }
    if (!split) {
      telegrams.push_back({file, std::move(*data)});
      continue;
    }
    int k = 0;
    for (std::string_view t : tools::SplitTelegrams(*data)) {
      // The view does not own its bytes and data is destroyed at the end of this loop pass, so the
      // telegram needs its own copy. The counter restarts with each file: "a.txt#1", "a.txt#2",
      // then "b.txt#1".
      telegrams.push_back({file + "#" + std::to_string(++k), std::string(t)});
    }
  }
  // Counts telegrams after splitting, not files: one file that splits into three is refused.
  // JetStream would take later messages with the same identifier for repeats of the first and not
  // store them.
  if (!id.empty() && telegrams.size() != 1) {
    std::fprintf(stderr,
                 "telegram-publish: --id needs exactly one telegram, got %zu\n",
                 telegrams.size());
    return 1;
  }
  if (telegrams.empty()) {
    std::fprintf(stderr, "telegram-publish: nothing to publish\n");
    return 1;
  }

  auto connection = tools::ConnectTool(server, timeout_ms);
  if (!connection) {
    std::fprintf(stderr, "telegram-publish: %s\n",
                 connection.error().Message().c_str());
    return 1;
  }
  // This reference and the js pointer below belong to the connection object, which has to outlive
  // the publishing loop.
  const nats::ClientErrors& errors = (*connection)->errors;
  jsCtx* js = (*connection)->js.get();
  natsStatus s = NATS_OK;

  int published = 0;
  Progress progress(telegrams.size(), ::isatty(STDERR_FILENO) == 1);
  // The lines of standard output on the same terminal would run into the
  // progress line: it is wiped before each and drawn again after it.
  const bool output_on_terminal = ::isatty(STDOUT_FILENO) == 1;
  for (const Telegram& t : telegrams) {
    // A fresh identifier per run means that replaying the same file stores its telegrams again
    // instead of having them dropped as duplicates.
    const std::string msg_id = id.empty() ? core::NewUuidV4() : id;
    natsMsg* raw_msg = nullptr;
    // The length is passed explicitly, so a zero byte inside a telegram does not cut it short.
    s = natsMsg_Create(&raw_msg, subject.c_str(), nullptr, t.data.data(),
                       static_cast<int>(t.data.size()));
    nats::MsgPtr msg(raw_msg);
    if (s == NATS_OK) {
      s = natsMsgHeader_Set(msg.get(), "Nats-Msg-Id", msg_id.c_str());
    }
    jsPubAck* raw_ack = nullptr;
    jsErrCode jerr = jsErrCode(0);
    // The status carries through the three steps: a failure to create the message or set its
    // header skips the publish and is reported below with jerr still 0.
    if (s == NATS_OK)
      s = js_PublishMsg(&raw_ack, js, msg.get(), nullptr, &jerr);
    nats::PubAckPtr ack(raw_ack);
    if (s != NATS_OK) {
      std::fprintf(stderr, "telegram-publish: %s: publish failed: %s\n",
                   t.origin.c_str(),
                   errors.FromStatus(s, jerr).Message().c_str());
      status = 1;
      continue;
    }
    // Counted after the acknowledgement. One marked as duplicate counts too, although the stream
    // did not store the message a second time.
    ++published;
    if (output_on_terminal) progress.Clear();
    std::printf("%s\t%s\tstream=%s seq=%llu%s\n", t.origin.c_str(),
                msg_id.c_str(), ack->Stream,
                static_cast<unsigned long long>(ack->Sequence),
                ack->Duplicate ? " duplicate" : "");
    // Standard output is buffered and standard error is not; without the flush the progress line
    // could appear before the result it follows.
    if (output_on_terminal) std::fflush(stdout);
    progress.Update(published);
  }
  progress.Clear();
  // Taken once, so that the printed time and rate agree with each other.
  const double seconds = progress.Elapsed();
  std::fprintf(stderr,
               "telegram-publish: published %d of %zu telegram(s) on %s in "
               "%.3f s (%s)\n",
               published, telegrams.size(), subject.c_str(), seconds,
               RateText(published, seconds).c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Run has returned by now, so its message and connection handles are gone before the library is
  // shut down.
  const int rc = Run(argc, argv);
  nats_Close();
  return rc;
}
