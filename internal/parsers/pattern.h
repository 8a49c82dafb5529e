#ifndef INTERNAL_PARSERS_PATTERN_H_
#define INTERNAL_PARSERS_PATTERN_H_

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/parsers/regex.h"

namespace parsers {

// One candidate pattern of a message type.
struct PatternConfig {
  std::string Pattern;   // the pattern as written
  std::string Comments;  // what the pattern is for
  const Regex* Expression =
      nullptr;  // Pattern compiled; owned by the catalogue
};

// The candidates of one message type, tried in order.
struct BodyConfig {
  std::vector<PatternConfig> Patterns;
};

// Message type (compared exactly) to its candidates.
using CategoryMap = std::unordered_map<std::string, BodyConfig>;

// The process-wide category map: exactly the keys "ARR", "DEP", "FPL", "CNL"
// and "DLA", one candidate each, whose Expression is the compiled
// expression of the same name in expressions(). Built when the process
// starts and only read afterwards, without locks.
const CategoryMap& bodyPatterns();

}  // namespace parsers

#endif  // INTERNAL_PARSERS_PATTERN_H_
