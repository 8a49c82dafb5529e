// Every scenario of tests/flights/scenarios/: the telegrams in file-name
// order, then in every order (or 300 seeded shuffles past six), then with
// one telegram delivered twice, must render exactly expected.jsonl.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "internal/flights/engine.h"
#include "internal/flights/flight_json.h"

namespace flights {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored, since the rendered result is compared with the expected
// text byte for byte. A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// "2024-06-10T12:00:00Z" (whole seconds, UTC).
core::Instant ParseRfc3339(const std::string& s) {
  // Each field is cut at its fixed column, so a text that ends before a field makes substr or stoi
  // throw. The final Z is not looked at.
  const int64_t days =
      core::DaysFromCivil(std::stoi(s.substr(0, 4)), std::stoi(s.substr(5, 2)),
                          std::stoi(s.substr(8, 2)));
  return core::Instant(days * 86400 + std::stoi(s.substr(11, 2)) * 3600 +
                           std::stoi(s.substr(14, 2)) * 60 +
                           std::stoi(s.substr(17, 2)),
                       0);
}

struct Scenario {
  std::string name;
  std::vector<InputMessage> messages;  // in file-name order
  std::string expected;
};

std::vector<Scenario> LoadScenarios() {
  std::vector<Scenario> out;
  const fs::path root = "tests/flights/scenarios";
  // The root is relative to the working directory. When it is absent the list stays empty, which
  // the test reports as a failure of its own.
  if (!fs::is_directory(root)) return out;
  std::vector<fs::path> dirs;
  for (const fs::directory_entry& d : fs::directory_iterator(root)) {
    if (d.is_directory()) dirs.push_back(d.path());
  }
  // Directory iteration has no specified order, so sorting keeps the sequence of reports the same
  // from run to run.
  std::sort(dirs.begin(), dirs.end());
  for (const fs::path& dir : dirs) {
    Scenario s;
    s.name = dir.filename().string();
    std::string received = ReadFile(dir / "received_at");
    // Drops the line end. For a text of blanks only, npos + 1 wraps to 0 and the whole text goes.
    received.erase(received.find_last_not_of(" \r\n") + 1);
    const core::Instant at = ParseRfc3339(received);
    std::vector<fs::path> files;
    for (const fs::directory_entry& f : fs::directory_iterator(dir)) {
      if (f.path().extension() == ".tgm") files.push_back(f.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      s.messages.push_back({ReadFile(f), at, f.filename().string()});
    }
    s.expected = ReadFile(dir / "expected.jsonl");
    out.push_back(std::move(s));
  }
  return out;
}

std::string Render(const std::vector<InputMessage>& messages) {
  return ResultJson(Replay(messages), true);
}

TEST(ScenariosTest, EveryScenarioInEveryOrder) {
  const std::vector<Scenario> scenarios = LoadScenarios();
  ASSERT_FALSE(scenarios.empty()) << "no scenarios under tests/flights";
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A mismatch here ends the scenario: continue skips the reordered runs and the redelivery, so
    // one fault gives one report.
    if (Render(s.messages) != s.expected) {
      ADD_FAILURE() << "in file-name order:\n"
                    << Render(s.messages) << "want:\n"
                    << s.expected;
      continue;
    }

    std::vector<std::size_t> order(s.messages.size());
    // next_permutation visits every order only when it starts from the ascending one. That first
    // order was checked above, so three telegrams leave five runs.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Captures `order` by reference and so sees each rearrangement; false tells the loop to stop
    // after the first mismatch.
    const auto check = [&](const char* how) {
      std::vector<InputMessage> m;
      for (std::size_t i : order) m.push_back(s.messages[i]);
      const std::string got = Render(m);
      if (got != s.expected) {
        std::string names;
        for (const InputMessage& x : m) names += x.name + " ";
        ADD_FAILURE() << how << ": " << names << "\n" << got;
        return false;
      }
      return true;
    };
    if (s.messages.size() <= 6) {
      while (std::next_permutation(order.begin(), order.end())) {
        if (!check("permutation")) break;
      }
    } else {
      // Seeded anew for each scenario, so its shuffles do not depend on the scenarios before it.
      std::mt19937 rng(25);
      for (int k = 0; k < 300; ++k) {
        std::shuffle(order.begin(), order.end(), rng);
        if (!check("shuffle")) break;
      }
    }

    // One telegram delivered again, later and in front.
    std::vector<InputMessage> again = s.messages;
    // The last telegram comes first with a receipt 60 s later, then again in its own place with
    // the original receipt.
    InputMessage copy = s.messages.back();
    copy.received_at = core::Instant(copy.received_at.UnixSeconds() + 60, 0);
    again.insert(again.begin(), copy);
    EXPECT_EQ(Render(again), s.expected) << "with a redelivery";
  }
}

}  // namespace
}  // namespace flights
