/*
 * Builds a repeatable list of synthetic telegrams, mostly flight plans, with some shorter movement
 * messages and a few texts that are no telegrams. MakeMix draws a kind for each entry, lets Body
 * write the message and Envelope wrap it; non-telegrams skip both. Every random choice comes from
 * one engine in Generator, so the order of calls is part of the result: one draw added or removed
 * changes everything after it.
 */
#include "bench/e2e_mix.h"

#include <fmt/format.h>

#include <array>
#include <random>
#include <string_view>

namespace e2ebench {
namespace {

// Serves both as airports in the bodies and as the first half of addresses.
constexpr std::array<std::string_view, 16> kAirports = {
    "EGLL", "LFPG", "EDDF", "KJFK", "EHAM", "LEMD", "LIRF", "LSZH",
    "EBBR", "LOWW", "EKCH", "ESSA", "ENGM", "EIDW", "LPPT", "EPWA"};
constexpr std::array<std::string_view, 8> kAircraft = {
    "A320", "A321", "A333", "B738", "B744", "B789", "E190", "A359"};
constexpr std::array<std::string_view, 8> kAirlines = {
    "BAW", "AFR", "DLH", "KLM", "IBE", "SAS", "SWR", "AUA"};
constexpr std::array<std::string_view, 8> kAirways = {
    "UL9", "UN866", "UM601", "L607", "UZ660", "N57", "UT10", "Y3"};

// Eight-letter addresses: a location indicator and one of these.
constexpr std::array<std::string_view, 4> kUnits = {"ZPZX", "ZQZX", "ZOZX",
                                                    "ZTZX"};

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // Both bounds are inclusive, and lo must not exceed hi.
  int Int(int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng_);
  }
  // The array size is deduced, so a longer table needs no change here. The returned view points
  // into a constant table and stays valid.
  template <size_t N>
  std::string_view Pick(const std::array<std::string_view, N>& from) {
    return from[static_cast<size_t>(Int(0, N - 1))];
  }
  std::string Letters(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('A' + Int(0, 25));
    return s;
  }
  std::string Address() {
    return std::string(Pick(kAirports)) + std::string(Pick(kUnits));
  }
  // The number is not padded, so results run from BAW1 to BAW9999.
  std::string Callsign() {
    return fmt::format("{}{}", Pick(kAirlines), Int(1, 9999));
  }
  std::string Hhmm() {
    return fmt::format("{:02}{:02}", Int(0, 23), Int(0, 59));
  }

  // The envelope around `body`: start line, priority and addresses, an
  // optional continuation line of addresses, the originator line.
  std::string Envelope(int serial, const std::string& body) {
    // Stopping at 28 keeps the day valid in every month.
    const int day = Int(1, 28);
    // Drawn once and used in both the start line and the originator line, so the two agree: day 5
    // at 09:30 gives 050930 in each.
    const std::string time = fmt::format("{:02}{}", day, Hhmm());
    // The serial wraps to stay at three digits: entry 1000 is numbered 000 again.
    std::string out = fmt::format("ZCZC QXA{:03} {}\n", serial % 1000, time);
    out += Int(0, 3) == 0 ? "GG " : "FF ";
    out += Address();
    // The start value is drawn once, giving one to three addresses on this line.
    for (int i = Int(0, 2); i > 0; --i) out += " " + Address();
    out += '\n';
    if (Int(0, 2) == 0) out += Address() + "\n";
    out += fmt::format("{} {}\n", time, Address());
    out += body;
    out += "\nNNNN\n";
    return out;
  }

  std::string Route() {
    const int points = Int(6, 40);
    std::string route =
        fmt::format("N0{:03}F{:03} DCT", Int(380, 490), Int(28, 41) * 10);
    size_t line_start = 0;
    for (int i = 0; i < points; ++i) {
      // Items 1, 4, 7 and so on are airways, each standing between five-letter points.
      const std::string item =
          i % 3 == 1 ? std::string(Pick(kAirways)) : Letters(5);
      // Routes wrap onto further lines like the ones a terminal sends.
      if (route.size() - line_start + item.size() > 68) {
        // The separator is not counted in the test: 63 characters plus a 5-letter item stay on the
        // line and make 69, while 64 plus 5 wrap.
        route += '\n';
        line_start = route.size();
      } else {
        route += ' ';
      }
      route += item;
    }
    return route + " DCT";
  }

  std::string Fpl() {
    const std::string dep(Pick(kAirports));
    const std::string dest(Pick(kAirports));
    std::string eet;
    for (int i = Int(1, 4); i > 0; --i) {
      eet += fmt::format("{}{}{:02}{:02} ", Letters(2), "XX", Int(0, 9),
                         Int(0, 59));
    }
    // Drops the blank after the last item; the loop runs at least once, so there is one to drop.
    eet.pop_back();
    std::string rmk;
    // Each word brings its own leading blank, so with no words the field ends cleanly at RMK/TCAS.
    for (int i = Int(0, 3); i > 0; --i) rmk += " " + Letters(Int(3, 9));
    return fmt::format(
        "(FPL-{}-IS\n-{}/M-SDE2E3FGHIJ1RWY/LB1\n-{}{}\n-{}\n-{}{} {}\n"
        "-PBN/A1B1C1D1L1O1S2 NAV/RNVD1E2A1 DOF/2408{:02} REG/{} EET/{} "
        "SEL/{} PER/C RMK/TCAS{})",
        Callsign(), Pick(kAircraft), dep, Hhmm(), Route(), dest,
        fmt::format("{:02}{:02}", Int(0, 12), Int(0, 59)), Pick(kAirports),
        Int(1, 28), "G" + Letters(4), eet, Letters(4), rmk);
  }

  // The callsign and both airports are drawn before the kind is looked at, so an FPL uses up these
  // draws too, although Fpl picks its own. Any kind not tested for becomes a CNL.
  std::string Body(std::string_view kind) {
    const std::string cs = Callsign();
    const std::string_view a = Pick(kAirports);
    const std::string_view b = Pick(kAirports);
    if (kind == "FPL") return Fpl();
    if (kind == "DEP") return fmt::format("(DEP-{}-{}{}-{})", cs, a, Hhmm(), b);
    if (kind == "ARR") return fmt::format("(ARR-{}-{}-{}{})", cs, a, b, Hhmm());
    if (kind == "DLA") return fmt::format("(DLA-{}-{}{}-{})", cs, a, Hhmm(), b);
    return fmt::format("(CNL-{}-{}-{})", cs, a, b);
  }

  // Has neither envelope nor parentheses, and its kind stays empty in the mix.
  std::string NotATelegram() {
    std::string s = "status report " + Letters(6) + ":";
    for (int i = Int(3, 12); i > 0; --i) s += " " + Letters(Int(2, 8));
    return s + "\n";
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace

// The same n and seed give the same list within one build. n must not be negative, as the cast for
// reserve would turn it into a huge size.
std::vector<RawTelegram> MakeMix(int n, uint64_t seed) {
  Generator g(seed);
  std::vector<RawTelegram> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Percent ranges: FPL 70, DEP 9, ARR 9, DLA 5, CNL 5, no telegram 2.
    const int roll = g.Int(0, 99);
    // The limits are running sums: 70, 79, 88, 93, 98. A roll of 78 is a DEP, 79 an ARR, and 98 or
    // 99 no telegram.
    const std::string_view kind = roll < 70   ? "FPL"
                                  : roll < 79 ? "DEP"
                                  : roll < 88 ? "ARR"
                                  : roll < 93 ? "DLA"
                                  : roll < 98 ? "CNL"
                                              : "";
    if (kind.empty()) {
      out.push_back({"", g.NotATelegram()});
    } else {
      // Body draws before Envelope does, being its argument. The serial is the list index, so
      // non-telegrams leave gaps in the numbering.
      out.push_back({std::string(kind), g.Envelope(i, g.Body(kind))});
    }
  }
  return out;
}

}  // namespace e2ebench
