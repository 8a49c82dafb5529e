// telegram-parse: shows what the service makes of raw telegrams, without
// NATS or PostgreSQL. Prints one JSON line per telegram, the record exactly
// as the service publishes it.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "internal/domain/aviation.h"
#include "internal/infra/version_info/on_demand.h"
#include "internal/parsers/aviation_parser.h"
#include "internal/parsers/icao_parser.h"
#include "internal/parsers/regex.h"
#include "pkg/utils/log.h"
#include "tools/telegram_files.h"

namespace {

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// What the run did, for the line it ends with on standard error.
struct ParseSummary {
  int read = 0;
  int unread = 0;
  int not_parsed = 0;
  std::map<std::string, int> parsed;  // by category, in name order

  void Count(const domain::ParsedMessage& message) {
    if (message.Parsed) {
      ++parsed[message.Category.empty() ? "other" : message.Category];
    } else {
      ++not_parsed;
    }
  }

  // "2 file(s) read, 1 not read; parsed: 1 CNL, 2 DEP; 1 not parsed".
  std::string Text() const {
    std::string text = fmt::format("{} file(s) read", read);
    if (unread > 0) text += fmt::format(", {} not read", unread);
    text += "; parsed: ";
    if (parsed.empty()) text += "none";
    const char* sep = "";
    for (const auto& [category, n] : parsed) {
      text += fmt::format("{}{} {}", sep, n, category);
      sep = ", ";
    }
    text += fmt::format("; {} not parsed", not_parsed);
    return text;
  }
};

int Run(int argc, char** argv) {
  CLI::App app{
      "Parses raw telegrams the way the service does and prints, for each\n"
      "telegram, one line on standard output: the parsed record's JSON form,\n"
      "exactly as the service publishes it (unparsed telegrams included,\n"
      "with \"parsed\":false and their raw text).\n"
      "Each FILE is one raw telegram, its bytes exactly; without FILE one\n"
      "telegram is read from standard input (\"-\" also names standard\n"
      "input). With --split each input is a stream of telegrams, cut after\n"
      "every line that is exactly \"NNNN\" (a line that holds it among other\n"
      "text does not cut); a remainder that is only white space is skipped.\n"
      "Standard output carries the JSON lines only. Whatever the parser's\n"
      "diagnostic log would write to standard output (its entries in the\n"
      "dev and test modes, chosen by TELE_MODE, and its \"Error loading\n"
      "config\" line) goes to standard error instead.\n"
      "A file that is missing or cannot be read (a directory, say) is\n"
      "reported on standard error as \"NAME: error\"; the other files are\n"
      "still parsed. At the end a summary goes to standard error: the files\n"
      "read, the telegrams parsed in each category and those not parsed.\n"
      "Exit status 0 when every input was read, 1 otherwise.\n"
      "--profile picks the parser as parser.profile does for the service:\n"
      "\"strict\" (the default) or \"icao\".",
      "telegram-parse"};
  std::vector<std::string> files;
  bool split = false;
  app.add_flag("--split", split,
               "treat each input as a stream of telegrams, cut after each "
               "line that is exactly \"NNNN\"");
  std::string profile = "strict";
  app.add_option("--profile", profile,
                 "parsing profile: strict (default) or icao, as the service's "
                 "parser.profile")
      ->check(CLI::IsMember({"strict", "icao"}));
  app.add_option("FILE", files, "raw telegram files; - for standard input");
  app.add_flag_callback(
      "--version",
      [] {
        std::fputs(version_info::VersionTextOnDemand("telegram-parse").c_str(),
                   stdout);
        throw CLI::Success();
      },
      "print the version, the build's revision and the client libraries' "
      "versions, and exit");
  CLI11_PARSE(app, argc, argv);

  // Standard output is for the JSON lines alone.
  utils::SetDiagnosticStdoutFd(STDERR_FILENO);
  parsers::TuneAllocatorForMatching();
  if (files.empty()) files.push_back("-");
  // One record serves every telegram: the field-reading parse writes over
  // it, its strings keeping their buffers.
  domain::ParsedMessage message;
  const auto parse = [icao = profile == "icao",
                      &message](std::string_view raw) {
    if (icao) {
      parsers::ParseIcaoInto(raw, message);
    } else {
      message = parsers::Parse(raw, utils::ProcessDiagnostics());
    }
  };

  int status = 0;
  // The JSON lines go out in large writes: one write per record costs more
  // than the record's parse.
  constexpr std::size_t kFlushAt = 1 << 20;
  std::string out;
  out.reserve(kFlushAt + (64 << 10));
  // A pipe that holds a whole block lets the reader take one while the
  // next is parsed (a pipe's 64 KiB would stall every write); where it
  // cannot grow (not a pipe, a lower limit) it stays as it is.
  ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(kFlushAt));
  const auto flush = [&out] {
    if (!WriteAll(STDOUT_FILENO, out)) {
      std::fprintf(stderr, "telegram-parse: cannot write output: %s\n",
                   std::strerror(errno));
      return false;
    }
    out.clear();
    return true;
  };
  ParseSummary summary;
  for (const std::string& file : files) {
    core::Result<std::string> data = tools::ReadInput(file);
    if (!data) {
      std::fprintf(stderr, "telegram-parse: %s\n",
                   data.error().Message().c_str());
      ++summary.unread;
      status = 1;
      continue;
    }
    ++summary.read;
    std::vector<std::string_view> telegrams;
    if (split) {
      telegrams = tools::SplitTelegrams(*data);
    } else {
      telegrams.push_back(*data);
    }
    for (std::string_view telegram : telegrams) {
      parse(telegram);
      summary.Count(message);
      message.AppendJson(out);
      out += '\n';
      if (out.size() >= kFlushAt && !flush()) return 1;
    }
  }
  if (!flush()) return 1;
  std::fprintf(stderr, "telegram-parse: %s\n", summary.Text().c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
