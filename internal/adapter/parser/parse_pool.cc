/*
 * Spreads a batch over threads through a shared counter. Parse publishes the batch under the lock
 * and bumps the generation; the workers wake on the new number, and they and the caller claim
 * indexes until none is left. Parse returns only once every worker has checked out, because they
 * write into its local vector.
 */
#include "internal/adapter/parser/parse_pool.h"

namespace adapter {

ParsePool::ParsePool(Parser& parser, int threads) : parser_(parser) {
  for (int i = 1; i < threads; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
  }
}

ParsePool::~ParsePool() = default;

std::vector<std::unique_ptr<domain::ParsedMessage>> ParsePool::Parse(
    std::span<const std::string_view> raw) {
  std::lock_guard call(call_mu_);
  std::vector<std::unique_ptr<domain::ParsedMessage>> out(raw.size());
  // Waking workers costs more than parsing one telegram.
  if (workers_.empty() || raw.size() < 2) {
    for (size_t i = 0; i < raw.size(); ++i) out[i] = parser_.Parse(raw[i]);
    return out;
  }
  {
    std::lock_guard lock(mu_);
    raw_ = raw;
    out_ = &out;
    // The last batch left the counter past its end, by one for each thread: 3 telegrams on 8
    // threads leave it at 11.
    next_.store(0);
    busy_ = static_cast<int>(workers_.size());
    ++generation_;
  }
  start_.notify_all();
  Drain();
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return busy_ == 0; });
  out_ = nullptr;
  raw_ = {};
  return out;
}

void ParsePool::Drain() {
  // Each index goes to one thread only, so the slots of `out_` need no lock.
  for (size_t i = next_.fetch_add(1); i < raw_.size(); i = next_.fetch_add(1)) {
    (*out_)[i] = parser_.Parse(raw_[i]);
  }
}

void ParsePool::Work(std::stop_token stop) {
  uint64_t seen = 0;
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (!start_.wait(lock, stop, [&] { return generation_ != seen; })) {
        return;
      }
      seen = generation_;
    }
    Drain();
    std::lock_guard lock(mu_);
    if (--busy_ == 0) done_.notify_one();
  }
}

}  // namespace adapter
