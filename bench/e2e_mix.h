#ifndef BENCH_E2E_MIX_H_
#define BENCH_E2E_MIX_H_

#include <cstdint>
#include <string>
#include <vector>

namespace e2ebench {

// One raw telegram of the load and the kind it was made as: "FPL", "DEP",
// "ARR", "DLA", "CNL", or "" for a payload that is no telegram at all.
struct RawTelegram {
  std::string kind;
  std::string data;
};

// `n` raw telegrams drawn from a fixed, seeded mix that resembles a day's
// feed: 70% filed flight plans (routes of 6 to 40 points, about 400 bytes
// on average), 9% departures, 9% arrivals, 5% delays, 5% cancellations
// (about 95 bytes each) and 2% payloads that are no telegram. The same `n` and
// `seed` give the same list.
std::vector<RawTelegram> MakeMix(int n, uint64_t seed);

}  // namespace e2ebench

#endif  // BENCH_E2E_MIX_H_
