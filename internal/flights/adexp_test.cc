// The ADEXP form in the engine: the IFPS plan id decides where both sides
// carry it, and EOBD is the date of flight.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/flights/engine.h"
#include "internal/flights/message.h"

namespace flights {
namespace {

// 2024-12-31 21:00:00Z, after every filing time below.
const core::Instant kReceived(core::DaysFromCivil(2024, 12, 31) * 86400 +
                                  21 * 3600,
                              0);

// Wraps an ADEXP body in a telegram envelope, with the same filing group in the heading and in the
// originator line. The group is day, hour and minute: "312010" is the 31st at 20:10, with no month
// or year.
std::string Telegram(const std::string& filed, const std::string& adexp) {
  return "ZCZC QXA001 " + filed + "\nFF EGLLZPZX\n" + filed + " EUCHZMFP\n" +
         adexp + "\nNNNN\n";
}

// A filed plan in which only the time, date and plan id vary, so two calls give flights with the
// same callsign and aerodromes, which the linking tests below depend on.
std::string Ifpl(const std::string& eobt, const std::string& eobd,
                 const std::string& ifplid) {
  return "-TITLE IFPL -ARCID ABC123 -ADEP LFPG -ADES EGLL -EOBT " + eobt +
         " -EOBD " + eobd + " -IFPLID " + ifplid +
         " -ARCTYP A320 -WKTRC M -FLTRUL I -FLTTYP S"
         " -ROUTE N0450F350 DCT ABCDE DCT -TTLEET 0105";
}

TEST(AdexpFlightTest, ReadsPlanIdDateAndTime) {
  const struct {
    std::string name;
    std::string adexp;
    Kind kind;
    std::string ifplid;
    // Empty means the date of flight must stay unset, for IDLA even though its text has an EOBD.
    std::string dof;
    // Minutes after midnight: 2350 gives 23 * 60 + 50 = 1430, while nullopt means no time was
    // read.
    std::optional<int> time;
  } cases[] = {
      {"IFPL", Ifpl("2350", "241231", "AA00000001"), Kind::kFpl, "AA00000001",
       "241231", 23 * 60 + 50},
      {"ICNL: EOBT as the time field 13 would give",
       "-TITLE ICNL -ARCID ABC123 -ADEP LFPG -ADES EGLL -EOBT 0040 "
       "-EOBD 250101 -IFPLID AA00000002",
       Kind::kCnl, "AA00000002", "250101", 40},
      {"IDLA: EOBD is the new EOBT's date, not compared as the DOF",
       "-TITLE IDLA -ARCID ABC123 -ADEP LFPG -ADES EGLL -EOBT 0040 "
       "-EOBD 250101 -IFPLID AA00000002",
       Kind::kDla, "AA00000002", "", 40},
      {"IDEP: the actual time",
       "-TITLE IDEP -ARCID ABC123 -ADEP LFPG -ADES EGLL -EOBT 0040 "
       "-EOBD 250101 -ATD 0052",
       Kind::kDep, "", "250101", 52},
      {"IARR: ADES is the planned destination",
       "-TITLE IARR -ARCID ABC123 -ADEP LFPG -ADES EGLL -EOBT 0040 "
       "-ADARR EGLL -ATA 0151 -IFPLID AA00000003",
       Kind::kArr, "AA00000003", "", 40},
      {"ACK: nothing to link", "-TITLE ACK -ARCID ABC123", Kind::kOther, "", "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The checks are shared by all rows, so the trace is what names the failing one.
    SCOPED_TRACE(c.name);
    const FlightMessage m =
        ReadFlightMessage(Telegram("312100", c.adexp), kReceived, "m");
    EXPECT_EQ(m.kind, c.kind);
    // The ACK row must yield an empty id although its text carries ARCID ABC123.
    EXPECT_EQ(m.aircraft_id, c.kind == Kind::kOther ? "" : "ABC123");
    EXPECT_EQ(m.ifplid, c.ifplid);
    EXPECT_EQ(m.dof, c.dof);
    EXPECT_EQ(m.time, c.time);
    if (c.kind == Kind::kArr) {
      EXPECT_EQ(m.destination, "EGLL");
    }
  }
}

// The state of each flight, in the engine's order (by EOBT).
std::vector<State> States(const std::vector<InputMessage>& in) {
  std::vector<State> out;
  // The loop binds to a member of the temporary Result, which keeps that Result alive until the
  // loop ends.
  for (const Flight& f : Replay(in).flights) out.push_back(f.state);
  return out;
}

TEST(AdexpFlightTest, PlanIdFirstThenDateOfFlight) {
  // A callsign flown twice within half an hour: a cancellation between
  // the two EOBTs fits both by its key.
  const std::string first =
      Telegram("312000", Ifpl("0800", "250101", "AA00000001"));
  const std::string second =
      Telegram("312001", Ifpl("0815", "250101", "AA00000002"));
  // 0805 is five minutes after the first plan's EOBT and ten before the second's, so it equals
  // neither.
  const std::string cnl =
      "-TITLE ICNL -ARCID ABC123 -ADEP LFPG -ADES EGLL -EOBT 0805 "
      "-EOBD 250101";
  // With two possible flights the cancellation is applied to neither, and both stay filed.
  EXPECT_EQ(States({{first, kReceived, "1"},
                    {second, kReceived, "2"},
                    {Telegram("312002", cnl), kReceived, "3"}}),
            (std::vector<State>{State::kFiled, State::kFiled}))
      << "without a plan id the cancellation is ambiguous";
  // The plan id outweighs closeness in time: the second flight is cancelled although the first
  // one's EOBT is nearer.
  EXPECT_EQ(States({{first, kReceived, "1"},
                    {second, kReceived, "2"},
                    {Telegram("312002", cnl + " -IFPLID AA00000002"), kReceived,
                     "3"}}),
            (std::vector<State>{State::kFiled, State::kCancelled}));

  // The same flight on two days: EOBD tells them apart.
  const std::string today =
      Telegram("312000", Ifpl("0800", "250101", "AA00000003"));
  const std::string tomorrow =
      Telegram("312001", Ifpl("0800", "250102", "AA00000004"));
  // No plan id is given and both plans have EOBT 0800, so only the date 250102 can select the
  // second.
  EXPECT_EQ(States({{today, kReceived, "1"},
                    {tomorrow, kReceived, "2"},
                    {Telegram("312002",
                              "-TITLE ICNL -ARCID ABC123 -ADEP LFPG "
                              "-ADES EGLL -EOBT 0800 -EOBD 250102"),
                     kReceived, "3"}}),
            (std::vector<State>{State::kFiled, State::kCancelled}));
}

// An ICHG carries the plan's fields whole: they replace the plan's, and
// the date of flight stays.
TEST(AdexpFlightTest, ModificationReplacesThePlanFieldsItGives) {
  const Result r = Replay(std::vector<InputMessage>{
      {Telegram("312000", Ifpl("0800", "250101", "AA00000001")), kReceived,
       "1"},
      {Telegram("312010",
                "-TITLE ICHG -ARCID ABC123 -ADEP LFPG -ADES EGLL -EOBT 0800 "
                "-EOBD 250101 -IFPLID AA00000001 -ROUTE N0460F370 DCT XYZ "
                "DCT -RMK NEW ROUTE"),
       kReceived, "2"}});
  // An ASSERT, since indexing flights[0] below needs a non-empty list.
  ASSERT_EQ(r.flights.size(), 1u);
  const Flight& f = r.flights[0];
  // The plan and its change both count, which shows that the change was linked to this flight.
  EXPECT_EQ(f.AppliedCount(), 2u);
  EXPECT_EQ(f.dof, "250101");
  // The leading group N0460F370 is split off the ROUTE text: F370 becomes the level, and the rest
  // is the route.
  EXPECT_EQ(f.plan.route, "DCT XYZ DCT");
  EXPECT_EQ(f.plan.cruising_level, "F370");
  EXPECT_EQ(f.plan.other_information, "DOF/250101 RMK/NEW ROUTE");
  // The change names no aircraft type, so the plan's own must survive.
  EXPECT_EQ(f.plan.aircraft_type, "A320");
}

}  // namespace
}  // namespace flights
