/*
 * Runs batches of several sizes through pools of several widths and checks that each record lands
 * at its telegram's index. The parser notes the threads that call it, which shows whether the work
 * was really shared.
 */
#include "internal/adapter/parser/parse_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace adapter {
namespace {

// Keeps the raw text and notes which threads parsed; slow enough that
// every worker gets a share of a batch.
class EchoParser : public Parser {
 public:
  std::unique_ptr<domain::ParsedMessage> Parse(std::string_view raw) override {
    // Sleeps before taking the lock; inside it, the parses would take turns.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    {
      std::lock_guard lock(mu_);
      threads_.insert(std::this_thread::get_id());
    }
    auto msg = std::make_unique<domain::ParsedMessage>();
    msg->Content = std::string(raw);
    return msg;
  }
  size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::set<std::thread::id> threads_;
};

TEST(ParsePoolTest, KeepsTheOrderOfEveryBatch) {
  struct Case {
    std::string name;
    int threads;
    int size;
    size_t min_threads_used;
  };
  // Batches below two telegrams stay with the caller, so they can show one thread at most. Fifty
  // parses of 200 microseconds take one thread at least 10 ms, time enough for a worker to join.
  const Case cases[] = {
      {"caller alone", 1, 50, 1},
      {"empty batch", 4, 0, 0},
      {"one telegram", 4, 1, 1},
      {"batch of 50", 4, 50, 2},
      {"more threads than telegrams", 8, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoParser parser;
    ParsePool pool(parser, c.threads);
    std::vector<std::string> texts;
    for (int i = 0; i < c.size; ++i) texts.push_back("T" + std::to_string(i));
    // Built once `texts` is full, since growing it could move the strings the views point to.
    const std::vector<std::string_view> raw(texts.begin(), texts.end());
    // Several batches in a row reuse the same workers.
    for (int round = 0; round < 3; ++round) {
      auto out = pool.Parse(raw);
      ASSERT_EQ(out.size(), raw.size());
      for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_NE(out[i], nullptr);
        EXPECT_EQ(out[i]->Content, texts[i]);
      }
    }
    EXPECT_GE(parser.Threads(), c.min_threads_used);
    // Counted over all three rounds, so workers started anew for each batch could exceed the
    // bound.
    EXPECT_LE(parser.Threads(), static_cast<size_t>(c.threads));
  }
}

}  // namespace
}  // namespace adapter
