// Encoding a typical flight-plan record to its published JSON form.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "internal/domain/aviation.h"

namespace {

// Constant-initialized, so it is ready even for allocations made by static constructors before
// main. It only grows, as releases are not subtracted, so readers take the difference of two
// loads.
std::atomic<long> g_allocations{0};

domain::ParsedMessage TypicalFlightPlan() {
  domain::ParsedMessage m;
  m.Uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m.MessageID = "QXA123";
  m.DateTime = "141230";
  m.PriorityIndicator = "FF";
  m.PrimaryAddress = "EGLLZPZX";
  m.SecondaryAddresses = " LFPGZPZX EDDFZPZX";
  m.Originator = "KJFKZOZX";
  m.OriginatorDateTime = "141229";
  m.Category = "FPL";
  m.Body =
      "(FPL-BAW123-IS\n-B77W/H-SDE2E3FGHIJ2J3J4J5M1RWXYZ/LB1D1\n-KJFK2330\n"
      "-N0490F350 DCT MERIT J60 ALB DCT ENE DCT TOPPS N507A JOOPY NATW "
      "LIMRI XETBO DCT UNLID DCT BURAK UL18 SIVIR\n-EGLL0640 EGKK\n"
      "-PBN/A1B1C1D1L1O1S2 NAV/RNVD1E2A1 DOF/240814 REG/GSTBA "
      "EET/CZQM0045 CZQX0130 EGGX0350 SEL/ADFK PER/D RMK/TCAS EQUIPPED)\n";
  // Needs m.Body already set, since the raw text embeds it between the envelope lines.
  m.Content =
      "ZCZC QXA123 141230\nFF EGLLZPZX\nLFPGZPZX EDDFZPZX\n"
      "141229 KJFKZOZX\n" +
      m.Body + "NNNN\n";
  domain::FPL f;
  f.Category = "FPL";
  f.FlightNumber = "BAW123";
  f.AircraftID = "B77W/H";
  f.SSRModeAndCode = "SDE2E3FGHIJ2J3J4J5M1RWXYZ/LB1D1";
  f.FlightRulesAndType = "IS";
  f.CruisingSpeedAndLevel = "N0490F350";
  f.DepartureAirport = "KJFK";
  f.DepartureTime = "2330";
  f.Route =
      "DCT MERIT J60 ALB DCT ENE DCT TOPPS N507A JOOPY NATW LIMRI XETBO DCT "
      "UNLID DCT BURAK UL18 SIVIR";
  f.DestinationAndTotalTime = "EGLL0640";
  f.AlternateAirport = "EGKK";
  f.OtherInfo =
      "PBN/A1B1C1D1L1O1S2 NAV/RNVD1E2A1 DOF/240814 REG/GSTBA EET/CZQM0045 "
      "CZQX0130 EGGX0350 SEL/ADFK PER/D RMK/TCAS EQUIPPED";
  f.EstimatedArrivalTime = "0640";
  f.PBN = "A1B1C1D1L1O1S2";
  f.NavigationEquipment = "RNVD1E2A1";
  f.EstimatedElapsedTime = "CZQM0045 CZQX0130 EGGX0350";
  f.SELCALCode = "ADFK";
  f.Register = "GSTBA";
  f.PerformanceCategory = "D";
  f.Remarks = "TCAS EQUIPPED";
  m.BodyData = f;
  // Fixed instants rather than the clock, so every run encodes the same record.
  m.ReceivedAt = core::Instant(1723616964, 123456789, 0);
  m.ParsedAt = core::Instant(1723616964, 123556789, 0);
  m.Parsed = true;
  return m;
}

// Appends into one reused buffer, as the publisher does.
void BM_AppendJsonReusedBuffer(benchmark::State& state) {
  const domain::ParsedMessage m = TypicalFlightPlan();
  std::string out;
  size_t bytes = 0;
  // Read after the record is built, so its own strings stay out of the count. The growth of `out`
  // in the first iterations is counted, but averaged away: 5 allocations over 1000 iterations show
  // as 0.005.
  const long before = g_allocations.load();
  for (auto _ : state) {
    // AppendJson adds to what is there, so without this the buffer and the byte count would grow
    // with each iteration.
    out.clear();
    m.AppendJson(out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // kAvgIterations divides the difference by the iteration count. The right side is evaluated
  // before the counter map inserts its entry, so that insertion is not counted.
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                         benchmark::Counter::kAvgIterations);
  // The buffer still holds the last record alone, so this is the size of one encoding.
  state.counters["json_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_AppendJsonReusedBuffer);

// A fresh string per record.
void BM_ToJson(benchmark::State& state) {
  const domain::ParsedMessage m = TypicalFlightPlan();
  size_t bytes = 0;
  const long before = g_allocations.load();
  for (auto _ : state) {
    // Built and destroyed inside the loop, so any buffer growth is paid again for each record.
    std::string out = m.ToJson();
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ToJson);

}  // namespace

// Counts heap allocations so the benchmark can report them per encoding.
// The replacements allocate and release through one pair of functions kept
// out of line, so that the compiler sees no free() of a new'd pointer.
namespace {
[[gnu::noinline]] void* Allocate(std::size_t size) {
  // malloc(0) may return null, which operator new would take for exhaustion and throw.
  return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void Release(void* p) noexcept { std::free(p); }
}  // namespace

// The default array and nothrow forms forward here, so they are counted too; over-aligned
// allocations are not. Relaxed order is enough for a bare tally.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }

BENCHMARK_MAIN();
