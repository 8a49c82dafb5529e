#ifndef INTERNAL_ADAPTER_PARSER_PARSE_POOL_H_
#define INTERNAL_ADAPTER_PARSER_PARSE_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/adapter/parser/parser.h"
#include "internal/domain/aviation.h"

namespace adapter {

// Parses the telegrams of one batch on several threads: the caller and
// `threads - 1` workers of the pool take telegrams in turn until the batch
// is done. `parser` must be safe for use from several threads at once and
// outlive the pool. Parse calls from several threads take turns.
class ParsePool {
 public:
  // `threads` below 1 counts as 1: the caller parses alone.
  ParsePool(Parser& parser, int threads);
  ~ParsePool();
  ParsePool(const ParsePool&) = delete;
  ParsePool& operator=(const ParsePool&) = delete;

  // The parser's record of each telegram of `raw`, in the same order.
  std::vector<std::unique_ptr<domain::ParsedMessage>> Parse(
      std::span<const std::string_view> raw);

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

 private:
  void Drain();
  void Work(std::stop_token stop);

  Parser& parser_;
  std::mutex call_mu_;  // one batch at a time

  std::mutex mu_;
  std::condition_variable_any start_;  // wakes on a stop too
  std::condition_variable done_;
  uint64_t generation_ = 0;  // bumped for every batch
  int busy_ = 0;             // workers still on the batch

  // The batch; written before the generation is bumped.
  std::span<const std::string_view> raw_;
  std::vector<std::unique_ptr<domain::ParsedMessage>>* out_ = nullptr;
  std::atomic<size_t> next_{0};

  std::vector<std::jthread> workers_;  // last: stopped and joined first
};

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_PARSER_PARSE_POOL_H_
