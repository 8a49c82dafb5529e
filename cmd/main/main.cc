// The service's entry point: the command-line application and its commands,
// listen (the service) and setup (what the service needs before it runs).
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/core/error.h"
#include "internal/core/unique_fd.h"
#include "internal/infra/config/config.h"
#include "internal/infra/log/logger.h"
#include "internal/infra/setup/setup.h"
#include "internal/infra/systemd/notify.h"
#include "internal/infra/version_info/version_info.h"
#include "internal/parsers/regex.h"
#include "pkg/di/app.h"

namespace {

// How long a stop waits for the consumer to hand its batch back.
constexpr int kHandBackWaitMs = 2000;

constexpr char kAppName[] = "telegram message process";
constexpr char kAppUsage[] =
    "Telegram message processor: consumes raw aviation telegrams from a NATS "
    "JetStream stream, parses them, stores them in PostgreSQL and publishes "
    "them as JSON";

// The signals that end the service. They are blocked in every thread (the
// mask is set before any thread starts) and taken synchronously from a
// signalfd by the waiting thread, so no application code runs in a signal
// handler.
sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

// A queue with room for one error, readable through an eventfd so that the
// waiting thread can wait for a signal and an event at once.
class ErrorSlot {
 public:
  ErrorSlot() : fd_(eventfd(0, EFD_CLOEXEC)) {}
  int fd() const { return fd_.get(); }

  void Put(core::Error e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (error_) return;
      error_ = std::move(e);
    }
    Notify();
  }
  // Makes the descriptor readable without putting an error.
  void Notify() {
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = write(fd_.get(), &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }
  core::Error Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return error_.value_or(core::Error(core::Code::kUnknown, "unknown error"));
  }

 private:
  core::UniqueFd fd_;
  std::mutex mu_;
  std::optional<core::Error> error_;
};

// Reads one signal from `sig_fd` when one is pending; on success prints the
// signal line and ends the process with status 0. A running `worker` is
// asked to stop and given a bounded moment (until `worker_done_fd` is
// readable) to hand its fetched messages back; nothing else is awaited.
void ExitOnSignal(int sig_fd, std::jthread* worker, int worker_done_fd) {
  signalfd_siginfo info{};
  if (read(sig_fd, &info, sizeof info) != sizeof info) return;
  systemd::NotifyStopping();
  std::printf("Received signal: %s, shutting down...\n",
              SignalName(static_cast<int>(info.ssi_signo)));
  if (worker != nullptr) {
    worker->request_stop();
    // The consumer hands the fetched messages it has not begun back to the
    // server; that takes a moment, and is awaited only so long.
    pollfd handed_back = {worker_done_fd, POLLIN, 0};
    (void)poll(&handed_back, 1, kHandBackWaitMs);
  }
  // Then the process ends: nothing is closed; the operating system releases
  // the connections, and the durable consumer keeps its position.
  std::fflush(stdout);
  std::_Exit(0);
}

// Waits until `fd` is readable, ending the process on a signal meanwhile
// (after asking `worker`, if any, to stop).
core::Status WaitFor(int sig_fd, int fd, std::jthread* worker = nullptr) {
  pollfd fds[2] = {{sig_fd, POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return core::Errorf(core::Code::kIo, "cannot wait: {}",
                          std::strerror(errno));
    }
    if (fds[0].revents & POLLIN) ExitOnSignal(sig_fd, worker, fd);
    if (fds[1].revents & POLLIN) return core::Ok();
  }
}

// Builds the components, runs the consumer on its own thread and waits for
// SIGINT, SIGTERM or the consumer's error. The signals are watched from the
// start: the components are built on a thread of their own, so a signal
// that comes while, say, the database does not answer still ends the
// process at once.
core::Status executeListen(const sigset_t& signals) {
  const core::UniqueFd sig_fd(signalfd(-1, &signals, SFD_CLOEXEC));
  if (!sig_fd) {
    return core::Errorf(core::Code::kIo, "cannot wait for signals: {}",
                        std::strerror(errno));
  }
  // Shared with the builder, which may outlive this frame if waiting
  // fails; the process ends right after in that case.
  struct Build {
    ErrorSlot done;
    core::Result<std::unique_ptr<di::App>> app =
        core::Error(core::Code::kUnknown, "not built");
  };
  auto build = std::make_shared<Build>();
  ErrorSlot result;
  if (build->done.fd() < 0 || result.fd() < 0) {
    return core::Errorf(core::Code::kIo, "cannot create event: {}",
                        std::strerror(errno));
  }

  std::thread builder([build] {
    build->app = di::InitializeApp();
    build->done.Notify();
  });
  if (core::Status s = WaitFor(sig_fd.get(), build->done.fd()); !s) {
    builder.detach();
    return s;
  }
  builder.join();
  auto& app = build->app;
  if (!app) return std::move(app).error().Wrap("failed to initialize app");

  // The components live until the process ends; nothing is closed on the
  // way out.
  di::App* components = app->release();
  nats::Consumer& consumer = *components->consumer;
  std::jthread worker([&consumer, &result](std::stop_token stop) {
    core::Status s = consumer.Start(stop);
    if (!s) result.Put(std::move(s).error().Wrap("consumer error"));
  });

  if (core::Status s = WaitFor(sig_fd.get(), result.fd(), &worker); !s)
    return s;
  worker.request_stop();
  return result.Take();
}

// Applies the migrations and creates the streams for the service's own
// configuration, printing a line per step on stdout.
core::Status executeSetup(const setup::SetupOptions& options) {
  auto cfg = config::ProvideConfig();
  if (!cfg) return std::move(cfg).error();
  auto logger = logging::ProvideLogger(*cfg);
  if (!logger) return std::move(logger).error();
  return setup::RunSetup(*cfg, **logger, options, [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
}

}  // namespace

int main(int argc, char** argv) {
  parsers::TuneAllocatorForMatching();
  const sigset_t signals = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CLI::App app{kAppUsage, kAppName};
  app.set_help_flag("-h,--help", "Show help");
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", [] {
    std::string text = version_info::VersionText("telegram-processor");
    // CLI11 ends the text with a line feed of its own.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  });

  CLI::App* listen = app.add_subcommand("listen", "Listen to nats messages");
  // Accepted and shown for compatibility with existing deployments; the
  // server and subjects always come from the configuration.
  std::string nats_url = "nats://127.0.0.1:4222";
  std::string topic = "Telegram.Serial";
  listen->add_option("-n,--nats", nats_url, "Nats server address")
      ->envname("NATS_SERVER")
      ->capture_default_str();
  listen->add_option("-t,--topic", topic, "Nats topic to listen to")
      ->envname("NATS_SUBJECT")
      ->capture_default_str();

  CLI::App* setup_cmd = app.add_subcommand(
      "setup",
      "Apply the database migrations and create the raw, output and "
      "dead-letter streams the configuration names; changes nothing that is "
      "there already");
  setup::SetupOptions setup_options;
  setup_cmd
      ->add_option("--replicas", setup_options.replicas,
                   "Replicas of each stream created")
      ->check(CLI::Range(1, 5))
      ->capture_default_str();
  setup_cmd->add_option("--output-stream", setup_options.output_stream,
                        "Name of the output stream, if created (default: "
                        "nats.stream with _PARSED)");
  setup_cmd->add_option("--dead-letter-stream",
                        setup_options.dead_letter_stream,
                        "Name of the dead-letter stream, if created (default: "
                        "nats.stream with _DEAD)");
  setup_cmd->add_option("--flight-stream", setup_options.flight_stream,
                        "Name of the flight stream, if created (default: "
                        "nats.stream with _FLIGHTS)");

  CLI::App* help = app.add_subcommand(
      "help", "Shows a list of commands or help for one command");
  std::string help_topic;
  help->add_option("command", help_topic, "command to show help for");
  help->alias("h");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return app.exit(e);
  }

  // The formatter is called directly: App::help() would describe the
  // subcommand that was selected, which here is "help" itself.
  const auto help_of = [&app](const CLI::App* which) {
    std::string name = kAppName;
    if (which != &app) name += " " + which->get_name();
    return app.get_formatter()->make_help(which, name,
                                          CLI::AppFormatMode::Normal);
  };
  if (help->parsed()) {
    if (help_topic.empty()) {
      std::fputs(help_of(&app).c_str(), stdout);
    } else if (help_topic == "listen") {
      std::fputs(help_of(listen).c_str(), stdout);
    } else if (help_topic == "setup") {
      std::fputs(help_of(setup_cmd).c_str(), stdout);
    } else {
      std::fprintf(stderr, "No help topic for '%s'\n", help_topic.c_str());
      return 3;
    }
    return 0;
  }
  if (setup_cmd->parsed()) {
    // A set-up is ended by a signal as any command is.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    if (core::Status s = executeSetup(setup_options); !s) {
      std::printf("Setup failed: %s\n", s.error().Message().c_str());
      return 1;
    }
    return 0;
  }
  if (!listen->parsed()) {
    std::fputs(help_of(&app).c_str(), stdout);
    return 0;
  }

  core::Status s = executeListen(signals);
  if (!s) {
    std::printf("Error running application: %s\n", s.error().Message().c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }
  return 0;
}
