// Each hand-written matcher of the strict patterns against RE2 on the same
// bytes: the outcome and every group, for an unanchored search from the
// start and, at each of the first bytes, an anchored match and a search from
// there. Any difference is a finding; a matcher that declines (RE2 then
// decides) is none.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_util.h"
#include "internal/parsers/strict_referee.h"

namespace {

// Positions tried as starts; every byte of the inputs the fuzzer favours.
constexpr std::size_t kPositions = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const parsers::strict::Verdict v =
      parsers::strict::CompareAll(text, kPositions);
  fuzz::Check(v.difference.empty(), "a strict matcher differs from RE2",
              v.difference);
  return 0;
}
