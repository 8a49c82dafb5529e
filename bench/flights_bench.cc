// The flight engine: a day of synthetic traffic (20,000 flights, six
// messages each, shuffled) replayed at once, in messages per second; and
// the cost per message as one (aircraft id, departure aerodrome) group
// grows from 1 to 1,000 messages (a daily flight under one callsign),
// which must grow no faster than the group and not with the day.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "internal/flights/engine.h"

namespace {

constexpr int64_t kDay = 86400;
// 2024-06-10T00:00:00Z.
constexpr int64_t kBaseDay = 19884 * kDay;

std::string Two(int v) {
  v %= 100;
  return {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

std::string Hhmm(int64_t t) {
  const int64_t s = ((t % kDay) + kDay) % kDay;
  return Two(static_cast<int>(s / 3600)) + Two(static_cast<int>(s / 60 % 60));
}

// DDHHMM of the instant, and YYMMDD of its day.
std::string Ddhhmm(int64_t t) {
  const core::CivilDate d = core::CivilFromDays(t / kDay);
  return Two(d.day) + Hhmm(t);
}
std::string Yymmdd(int64_t t) {
  const core::CivilDate d = core::CivilFromDays(t / kDay);
  return Two(static_cast<int>(d.year)) + Two(d.month) + Two(d.day);
}

// One telegram filed at `filed`, received a minute later.
flights::InputMessage Telegram(int seq, int64_t filed,
                               const std::string& body) {
  std::string text = "ZCZC QXA" + std::to_string(seq % 1000) + " " +
                     Ddhhmm(filed) + "\nFF EGLLZPZX LFFFZQZX\n" +
                     Ddhhmm(filed) + " LFPGZPZX\n" + body + "\nNNNN\n";
  return {std::move(text), core::Instant(filed + 60, 0),
          "m" + std::to_string(seq)};
}

// The six messages of one flight: FPL, CHG of the route, DLA, DEP, ARR
// and the DEP again under another envelope.
void AddFlight(const std::string& arcid, const std::string& adep,
               const std::string& ades, int64_t eobt, int& seq,
               std::vector<flights::InputMessage>& out) {
  const std::string dof = Yymmdd(eobt);
  const std::string key = arcid + "-" + adep;
  const int64_t delayed = eobt + 40 * 60;
  const int64_t atd = delayed + 7 * 60;
  const int64_t ata = atd + 95 * 60;
  out.push_back(
      Telegram(seq++, eobt - 3 * 3600,
               "(FPL-" + arcid + "-IS\n-A320/M-SDE2E3FGHIJ1RWY/LB1\n-" + adep +
                   Hhmm(eobt) + "\n-N0450F350 DCT ABCDE UN491 FGHIJ DCT\n-" +
                   ades + "0130 EGKK\n-PBN/A1B1 DOF/" + dof + " REG/FABCD)"));
  out.push_back(Telegram(seq++, eobt - 2 * 3600,
                         "(CHG-" + key + Hhmm(eobt) + "-" + ades + "-DOF/" +
                             dof + "-15/N0460F370 DCT ABCDE UN491 FGHIJ DCT)"));
  out.push_back(Telegram(
      seq++, eobt - 30 * 60,
      "(DLA-" + key + Hhmm(delayed) + "-" + ades + "-DOF/" + dof + ")"));
  const std::string dep =
      "(DEP-" + key + Hhmm(atd) + "-" + ades + "-DOF/" + dof + ")";
  out.push_back(Telegram(seq++, atd + 60, dep));
  out.push_back(
      Telegram(seq++, ata + 60, "(ARR-" + key + "-" + ades + Hhmm(ata) + ")"));
  out.push_back(Telegram(seq++, atd + 60, dep));
}

std::string Letters(int n, int width) {
  std::string s(width, 'A');
  for (int i = width - 1; i >= 0; --i, n /= 26) s[i] = 'A' + n % 26;
  return s;
}

std::vector<flights::InputMessage> Day() {
  std::vector<flights::InputMessage> out;
  out.reserve(120000);
  int seq = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string arcid = Letters(i / 1000, 3) + std::to_string(i % 1000);
    const std::string adep = "L" + Letters(i % 400, 3);
    const std::string ades = "E" + Letters((i * 7) % 400, 3);
    const int64_t eobt = kBaseDay + 5 * 3600 + (i % 960) * 60;
    AddFlight(arcid, adep, ades, eobt, seq, out);
  }
  std::mt19937 rng(20000);
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// `n` messages of one group: a daily flight under one callsign.
std::vector<flights::InputMessage> Group(int n) {
  std::vector<flights::InputMessage> out;
  int seq = 0;
  for (int day = 0; static_cast<int>(out.size()) < n; ++day) {
    AddFlight("ABC123", "LFPG", "EGLL", kBaseDay + day * kDay + 10 * 3600, seq,
              out);
  }
  out.resize(n);
  std::mt19937 rng(n);
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

void BM_DayOfTraffic(benchmark::State& state) {
  const std::vector<flights::InputMessage> day = Day();
  std::size_t flights = 0, applied = 0;
  for (auto _ : state) {
    const flights::Result r = flights::Replay(day);
    flights = r.flights.size();
    applied = 0;
    for (const flights::Flight& f : r.flights) applied += f.AppliedCount();
    benchmark::DoNotOptimize(r);
  }
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(day.size()) * state.iterations(),
                         benchmark::Counter::kIsRate);
  state.counters["flights"] = static_cast<double>(flights);
  // Five of the six messages apply; the sixth is the DEP again.
  state.counters["applied"] = static_cast<double>(applied);
}
BENCHMARK(BM_DayOfTraffic)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_OneGroup(benchmark::State& state) {
  const std::vector<flights::InputMessage> group =
      Group(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(flights::Replay(group));
  }
  state.counters["s/message"] = benchmark::Counter(
      static_cast<double>(group.size()) * state.iterations(),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OneGroup)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
