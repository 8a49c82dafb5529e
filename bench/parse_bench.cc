// Parsing throughput: the envelope alone, whole telegrams of each category,
// flight plans of growing routes, and RE2's bare flight-plan match against
// which the whole parse is measured; then the field-reading profile on the
// same telegrams, against the default, and the flight plan in ADEXP, whole
// and its message reader alone.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/parsers/adexp_reader.h"
#include "internal/parsers/aviation_parser.h"
#include "internal/parsers/constants.h"
#include "internal/parsers/icao_heading.h"
#include "internal/parsers/icao_parser.h"
#include "internal/parsers/regex.h"
#include "pkg/utils/log.h"

namespace {

const char kFplBody[] =
    "(FPL-ABC123-IS\n-A320/M-SDE2E3FGHIJ1RWY/LB1\n-ZZAA0800\n"
    "-N0450F330 DCT PNT1 DCT\n-ZZBB0200 ZZCC\n"
    "-PBN/A1B1 NAV/RNVD1 REG/B1234 EET/ZZXX0130 SEL/ABCD PER/C RIF/PNT2 "
    "ZZDD RMK/TEST FLIGHT)";

std::string Telegram(const std::string& body) {
  return "ZCZC QXA123 141230\nFF KLAXZQZX KJFKZQZX\n141229 KSFOZOZX\n" + body +
         "\nNNNN\n";
}

// A flight plan whose route holds `points` points, eight to a line.
std::string FplWithRoute(int points) {
  std::string route = "DCT";
  for (int i = 1; i <= points; ++i) {
    route += (i % 8 == 0) ? "\n" : " ";
    route += "PT" + std::to_string(i % 1000) + (i % 2 ? "A" : "B");
  }
  return Telegram(
      "(FPL-ABC123-IS\n-A320/M-SDE2E3FGHIJ1RWY/LB1\n-ZZAA0800\n-N0450F330 " +
      route +
      "\n-ZZBB0200 ZZCC\n-PBN/A1B1 NAV/RNVD1 REG/B1234 EET/ZZXX0130 SEL/ABCD "
      "PER/C RIF/PNT2 ZZDD RMK/TEST FLIGHT)");
}

// An envelope of about `size` bytes: a flight plan whose remarks run on.
std::string EnvelopeOfSize(std::size_t size) {
  std::string body = std::string(kFplBody);
  body.pop_back();
  while (body.size() + 80 < size) body += "\nREMARK TEXT OF A LONG TELEGRAM";
  return Telegram(body + ")");
}

void SetRates(benchmark::State& state, std::size_t bytes) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ParseHeader(benchmark::State& state, const std::string& raw) {
  domain::ParsedMessage out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        parsers::ParseHeader(raw, out, utils::ProcessDiagnostics()));
  }
  SetRates(state, raw.size());
}

void BM_Parse(benchmark::State& state, const std::string& raw) {
  for (auto _ : state) {
    domain::ParsedMessage m = parsers::Parse(raw, utils::ProcessDiagnostics());
    if (!m.Parsed) state.SkipWithError(m.Comments.c_str());
    benchmark::DoNotOptimize(m);
  }
  SetRates(state, raw.size());
}

void BM_FplRoute(benchmark::State& state) {
  BM_Parse(state, FplWithRoute(static_cast<int>(state.range(0))));
}

void BM_ParseIcao(benchmark::State& state, const std::string& raw) {
  for (auto _ : state) {
    domain::ParsedMessage m = parsers::ParseIcao(raw);
    if (!m.Parsed) state.SkipWithError(m.Comments.c_str());
    benchmark::DoNotOptimize(m);
  }
  SetRates(state, raw.size());
}

// The message reader of the icao profile alone, on the message's text as
// ParseIcao hands it over: without the envelope, the copies of the raw
// text and the record's times and uuid.
void BM_ReadMessage(benchmark::State& state, const std::string& raw,
                    bool adexp) {
  const std::optional<parsers::icao::MessageSpan> span =
      adexp ? parsers::adexp::FindMessage(raw)
            : parsers::icao::FindMessage(raw);
  if (!span) {
    state.SkipWithError("no message");
    return;
  }
  const std::string text = parsers::icao::NormalizeLines(
      std::string_view(raw).substr(span->begin, span->end - span->begin));
  for (auto _ : state) {
    parsers::icao::MessageResult r = adexp ? parsers::adexp::ReadMessage(text)
                                           : parsers::icao::ReadMessage(text);
    if (!r.error.empty()) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r);
  }
  SetRates(state, text.size());
}

void BM_IcaoFplRoute(benchmark::State& state) {
  BM_ParseIcao(state, FplWithRoute(static_cast<int>(state.range(0))));
}

// RE2's search of the flight-plan pattern with all its groups, on the body
// of the typical flight plan.
void BM_FplBareMatch(benchmark::State& state) {
  const RE2& re = parsers::expressions().FplPatternExpression.re2();
  const re2::StringPiece body(kFplBody);
  std::vector<re2::StringPiece> groups(re.NumberOfCapturingGroups() + 1);
  for (auto _ : state) {
    bool ok = re.Match(body, 0, body.size(), RE2::UNANCHORED, groups.data(),
                       static_cast<int>(groups.size()));
    if (!ok) state.SkipWithError("no match");
    benchmark::DoNotOptimize(groups.data());
  }
  SetRates(state, body.size());
}

// Keeps the real time per iteration of every run, to print ratios after
// the table.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        ns_[run.benchmark_name()] =
            run.GetAdjustedRealTime() *
            (run.time_unit == benchmark::kMicrosecond   ? 1e3
             : run.time_unit == benchmark::kMillisecond ? 1e6
                                                        : 1.0);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  parsers::TuneAllocatorForMatching();
  // The table goes to standard output; keep the diagnostic log off it.
  utils::SetDiagnosticStdoutFd(2);

  static const std::string typical = Telegram(kFplBody);
  static const std::string env10k = EnvelopeOfSize(10 * 1024);
  static const std::string env1m = EnvelopeOfSize(1024 * 1024);
  benchmark::RegisterBenchmark("ParseHeader/typical", BM_ParseHeader, typical);
  benchmark::RegisterBenchmark("ParseHeader/10KB", BM_ParseHeader, env10k);
  benchmark::RegisterBenchmark("ParseHeader/1MB", BM_ParseHeader, env1m);

  static const std::map<std::string, std::string> categories = {
      {"FPL", typical},
      {"DEP", Telegram("(DEP-ABC123/A1234-ZZAA0800-ZZBB)")},
      {"ARR", Telegram("(ARR-ABC123/A1234-ZZAA-ZZBB0955)")},
      {"DLA", Telegram("(DLA-ABC123-ZZAA0900-ZZBB)")},
      {"CNL", Telegram("(CNL-ABC123-ZZAA-ZZBB)")},
  };
  for (const auto& [name, raw] : categories) {
    benchmark::RegisterBenchmark(("Parse/" + name).c_str(), BM_Parse, raw);
  }
  benchmark::RegisterBenchmark("FplRoute", BM_FplRoute)
      ->Arg(10)
      ->Arg(100)
      ->Arg(1000)
      ->Arg(10000);
  benchmark::RegisterBenchmark("FplBareMatch", BM_FplBareMatch);

  for (const auto& [name, raw] : categories) {
    benchmark::RegisterBenchmark(("ParseIcao/" + name).c_str(), BM_ParseIcao,
                                 raw);
  }
  // A flight plan as airlines file it: no envelope, letter-ending type,
  // message number, field 18 with DOF and items over two lines, field 19.
  static const std::string real_world =
      "(FPLA/B001-BAW123-IS\n-B77W/H-SDE1E2FGHIJ3RWXY/LB1D1\n-EGLL1400\n"
      "-N0490F350 DCT CPT UL9 STU DCT 52N020W 5130N07000W/M084F370 DCT\n"
      "-KJFK0745 KBOS\n-PBN/A1B1C1 NAV/RNVD1 DOF/261220 REG/GABCD "
      "EET/EISN0030 CZQX0200\nSEL/ABCD PER/C RMK/TCAS\n-E/0745 P/TBN)";
  benchmark::RegisterBenchmark("ParseIcao/FPL-real-world", BM_ParseIcao,
                               real_world);
  // The typical flight plan again, as IFPS sends it in ADEXP: the same
  // plan with its IFPS data, addressees and route points.
  static const std::string adexp = Telegram(
      "-TITLE IFPL -BEGIN ADDR -FAC KLAXZQZX -FAC KJFKZQZX -END ADDR\n"
      "-ARCID ABC123 -SSRCODE A1234 -FLTRUL I -FLTTYP S\n"
      "-ARCTYP A320 -WKTRC M -CEQPT SDE2E3FGHIJ1RWY -SEQPT LB1\n"
      "-ADEP ZZAA -EOBT 0800 -EOBD 261214 -FILTIM 141229\n"
      "-IFPLID AA00000001 -SRC FPL -SPEED N0450 -RFL F330\n"
      "-ROUTE N0450F330 DCT PNT1 DCT\n-ADES ZZBB -TTLEET 0200 -ALTRNT1 ZZCC\n"
      "-BEGIN RTEPTS -PT -PTID ZZAA -FL F000 -ETO 261214080000\n"
      "-PT -PTID PNT1 -FL F330 -ETO 261214090000\n"
      "-PT -PTID ZZBB -FL F000 -ETO 261214100000 -END RTEPTS\n"
      "-PBN A1B1 -NAV RNVD1 -REG B1234 -EETFIR ZZXX 0130 -SEL ABCD\n"
      "-PER C -RIF PNT2 ZZDD -RMK TEST FLIGHT");
  benchmark::RegisterBenchmark("ParseIcao/ADEXP-IFPL", BM_ParseIcao, adexp);
  benchmark::RegisterBenchmark("ReadMessage/FPL", BM_ReadMessage, typical,
                               false);
  benchmark::RegisterBenchmark("ReadMessage/ADEXP-IFPL", BM_ReadMessage, adexp,
                               true);
  benchmark::RegisterBenchmark("IcaoFplRoute", BM_IcaoFplRoute)
      ->Arg(10)
      ->Arg(100)
      ->Arg(1000)
      ->Arg(10000);

  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  const double small = collector.Ns("FplRoute/10");
  const double large = collector.Ns("FplRoute/10000");
  if (small > 0 && large > 0) {
    const double per_byte_small = small / FplWithRoute(10).size();
    const double per_byte_large = large / FplWithRoute(10000).size();
    std::printf(
        "time per byte, route of 10,000 points / route of 10 points: %.2f\n",
        per_byte_large / per_byte_small);
  }
  const double whole = collector.Ns("Parse/FPL");
  const double bare = collector.Ns("FplBareMatch");
  if (whole > 0 && bare > 0) {
    std::printf(
        "whole parse of the typical flight plan / bare flight-plan match: "
        "%.2f (%.0f ns / %.0f ns)\n",
        whole / bare, whole, bare);
  }
  const double icao = collector.Ns("ParseIcao/FPL");
  if (whole > 0 && icao > 0) {
    std::printf(
        "typical flight plan, default profile / icao profile: %.2f "
        "(%.0f ns / %.0f ns)\n",
        whole / icao, whole, icao);
  }
  const double adexp_ns = collector.Ns("ParseIcao/ADEXP-IFPL");
  if (icao > 0 && adexp_ns > 0) {
    std::printf(
        "icao profile, the typical flight plan, ADEXP / ICAO form: %.2f "
        "(%.0f ns / %.0f ns)\n",
        adexp_ns / icao, adexp_ns, icao);
  }
  const double read_icao = collector.Ns("ReadMessage/FPL");
  const double read_adexp = collector.Ns("ReadMessage/ADEXP-IFPL");
  if (read_icao > 0 && read_adexp > 0) {
    std::printf(
        "icao profile, the message reader alone, ADEXP / ICAO form: %.2f "
        "(%.0f ns / %.0f ns)\n",
        read_adexp / read_icao, read_adexp, read_icao);
  }
  const double icao_small = collector.Ns("IcaoFplRoute/10");
  const double icao_large = collector.Ns("IcaoFplRoute/10000");
  if (icao_small > 0 && icao_large > 0) {
    std::printf(
        "icao profile, time per byte, route of 10,000 points / route of 10 "
        "points: %.2f\n",
        (icao_large / FplWithRoute(10000).size()) /
            (icao_small / FplWithRoute(10).size()));
  }
  benchmark::Shutdown();
  return 0;
}
