#ifndef TOOLS_TELEGRAM_FLIGHTS_RUN_H_
#define TOOLS_TELEGRAM_FLIGHTS_RUN_H_

// The fixture of the tests that run telegram-flights as a process, the way
// operators use it: the tool's path, a scratch directory for its output,
// and the flight fixtures under tests/flights/.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/servers.h"
#include "tests/support/spawn.h"

namespace flightstool {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first line of a fixture's received_at file.
inline std::string ReceivedAt(const fs::path& dir) {
  std::string line = ReadFile(dir / "received_at");
  line.erase(std::find(line.begin(), line.end(), '\n'), line.end());
  return line;
}

class TelegramFlightsTest : public testing::Test {
 protected:
  void SetUp() override {
    tool_ = fs::path(testsupport::BuildDir()) / "telegram-flights";
    ASSERT_TRUE(fs::exists(tool_)) << tool_;
    dir_ = testsupport::TempDir();
  }

  // Runs the tool with `args` in `cwd`, with `env_` added to the
  // environment.
  RunResult Run(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> argv = {tool_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::SpawnOptions opts;
    opts.env = env_;
    opts.cwd = cwd.string();
    return Finish(testsupport::RunCaptured(argv, (dir_ / "run").string(),
                                           std::move(opts)));
  }

  // A death by a signal, or no end in time, reads as status -1.
  static RunResult Finish(core::Result<testsupport::Captured> c) {
    RunResult r;
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) return r;
    EXPECT_TRUE(c->status.has_value()) << "telegram-flights did not end";
    r.status = c->status && *c->status < 128 ? *c->status : -1;
    r.out = std::move(c->out);
    r.err = std::move(c->err);
    return r;
  }

  static fs::path Fixture(const std::string& name) {
    return fs::path(testsupport::SourceDir()) / "tests" / "flights" / name;
  }

  fs::path tool_;
  fs::path dir_;
  std::vector<std::string> env_;
};

}  // namespace flightstool

#endif  // TOOLS_TELEGRAM_FLIGHTS_RUN_H_
