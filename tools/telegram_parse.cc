// telegram-parse: shows what the service makes of raw telegrams, without
// NATS or PostgreSQL. Prints one JSON line per telegram, the record exactly
// as the service publishes it.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

int Run(int argc, char** argv) {
  CLI::App app{
      "Parses raw telegrams the way the service does and prints, for each\n"
      "telegram, one line on standard output: the parsed record's JSON form,\n"
      "exactly as the service publishes it (unparsed telegrams included,\n"
      "with \"parsed\":false and their raw text).\n"
      "Each FILE is one raw telegram, its bytes exactly; without FILE one\n"
      "telegram is read from standard input (\"-\" also names standard\n"
      "input). With --split each input is a stream of telegrams, cut after\n"
      "every line that holds \"NNNN\"; a remainder that is only white space "
      "is\n"
      "skipped.\n"
      "Standard output carries the JSON lines only. Whatever the parser's\n"
      "diagnostic log would write to standard output (its entries in the\n"
      "dev and test modes, chosen by TELE_MODE, and its \"Error loading\n"
      "config\" line) goes to standard error instead.\n"
      "A file that is missing or cannot be read is reported on standard\n"
      "error, naming the file; the other files are still parsed. Exit status\n"
      "0 when every input was read, 1 otherwise.\n"
      "--profile picks the parser as parser.profile does for the service:\n"
      "\"strict\" (the default) or \"icao\".",
      "telegram-parse"};
  std::vector<std::string> files;
  bool split = false;
  app.add_flag("--split", split,
               "treat each input as a stream of telegrams, cut after each "
               "line that holds \"NNNN\"");
  std::string profile = "strict";
  app.add_option("--profile", profile,
                 "parsing profile: strict (default) or icao, as the service's "
                 "parser.profile")
      ->check(CLI::IsMember({"strict", "icao"}));
  app.add_option("FILE", files, "raw telegram files; - for standard input");
  CLI11_PARSE(app, argc, argv);

  // Standard output is for the JSON lines alone.
  utils::SetDiagnosticStdoutFd(STDERR_FILENO);
  parsers::TuneAllocatorForMatching();
  if (files.empty()) files.push_back("-");
  const auto parse = [icao = profile == "icao"](std::string_view raw) {
    return icao ? parsers::ParseIcao(raw)
                : parsers::Parse(raw, utils::ProcessDiagnostics());
  };

  int status = 0;
  std::string line;
  for (const std::string& file : files) {
    core::Result<std::string> data = tools::ReadInput(file);
    if (!data) {
      std::fprintf(stderr, "telegram-parse: %s\n",
                   data.error().Message().c_str());
      status = 1;
      continue;
    }
    std::vector<std::string_view> telegrams;
    if (split) {
      telegrams = tools::SplitTelegrams(*data);
    } else {
      telegrams.push_back(*data);
    }
    for (std::string_view telegram : telegrams) {
      line.clear();
      parse(telegram).AppendJson(line);
      line += '\n';
      if (!WriteAll(STDOUT_FILENO, line)) {
        std::fprintf(stderr, "telegram-parse: cannot write output: %s\n",
                     std::strerror(errno));
        return 1;
      }
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
