#include "internal/adapter/parser/parse_ahead.h"

#include <utility>

namespace adapter {

std::unique_ptr<domain::ParsedMessage> ParseAheadParser::Parse(
    std::string_view raw) {
  if (kept_ != nullptr && raw == raw_) return std::move(kept_);
  // What was parsed ahead is not what came: parsed again later, it gets its
  // own times.
  kept_.reset();
  return inner_.Parse(raw);
}

void ParseAheadParser::ParseAhead(std::string_view raw) {
  kept_.reset();
  if (raw.empty()) return;
  raw_.assign(raw);
  kept_ = inner_.Parse(raw);
}

}  // namespace adapter
