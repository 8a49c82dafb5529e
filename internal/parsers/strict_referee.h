#ifndef INTERNAL_PARSERS_STRICT_REFEREE_H_
#define INTERNAL_PARSERS_STRICT_REFEREE_H_

#include <string>
#include <string_view>

#include "internal/parsers/strict_patterns.h"

namespace parsers::strict {

// Holds each hand-written matcher of FastPatterns() against RE2 on the same
// text, for the differential test and the fuzz target.

// What a comparison found.
struct Verdict {
  std::string difference;  // empty when the matcher gave RE2's answer
  bool declined = false;   // the matcher declined somewhere (no difference)
};

// Runs `fast` and RE2 (compiled from fast.pattern, as Regex compiles it) on
// `text` after the same stray-byte repair Subject makes: an unanchored
// search from 0, and at each byte up to `max_positions` an anchored match
// and an unanchored search from there. A difference names the pattern, the
// position and the groups each side gave. Thread-compatible; the compiled
// expressions are built once and shared.
Verdict Compare(const FastPattern& fast, std::string_view text,
                std::size_t max_positions);

// Compare for every pattern of FastPatterns(); the first difference found.
Verdict CompareAll(std::string_view text, std::size_t max_positions);

}  // namespace parsers::strict

#endif  // INTERNAL_PARSERS_STRICT_REFEREE_H_
