// The decisions of the engine as tables: the transition table, the choice
// among fitting flights, whether a message fits a flight, and the plan
// fields a modification replaces.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/flights/lifecycle.h"
#include "internal/flights/match.h"
#include "internal/flights/plan.h"
#include "internal/flights/time_resolution.h"

namespace flights {
namespace {

// Checks a sample of the state table, not every combination of state and kind. A DEP on an arrived
// flight appears twice because the ATD flag decides there between a late departure and a repeated
// one.
TEST(PolicyTest, TransitionTable) {
  struct Case {
    State from;
    Kind kind;
    // An arrived flight may lack an ATD, since an ARR also applies to a flight that is still
    // filed; the arrived rows therefore use both values.
    bool has_departure;
    Role role;
    Reason reason;
  } cases[] = {
      {State::kFiled, Kind::kDla, false, Role::kApplied, Reason::kNone},
      {State::kDelayed, Kind::kCnl, false, Role::kApplied, Reason::kNone},
      {State::kFiled, Kind::kArr, false, Role::kApplied, Reason::kNone},
      {State::kDeparted, Kind::kChg, true, Role::kApplied, Reason::kNone},
      {State::kDeparted, Kind::kDla, true, Role::kConflict,
       Reason::kAfterDeparture},
      {State::kDeparted, Kind::kCnl, true, Role::kConflict,
       Reason::kAfterDeparture},
      {State::kDeparted, Kind::kDep, true, Role::kDuplicate,
       Reason::kRepeatedEvent},
      {State::kDeparted, Kind::kArr, true, Role::kApplied, Reason::kNone},
      {State::kArrived, Kind::kChg, false, Role::kConflict,
       Reason::kFlightArrived},
      {State::kArrived, Kind::kDep, false, Role::kApplied,
       Reason::kLateDeparture},
      {State::kArrived, Kind::kDep, true, Role::kDuplicate,
       Reason::kRepeatedEvent},
      {State::kArrived, Kind::kArr, true, Role::kDuplicate,
       Reason::kRepeatedEvent},
      {State::kCancelled, Kind::kDla, false, Role::kConflict,
       Reason::kFlightCancelled},
      {State::kCancelled, Kind::kCnl, false, Role::kDuplicate,
       Reason::kFlightCancelled},
      {State::kCancelled, Kind::kDep, false, Role::kOrphan,
       Reason::kMatchesCancelledOnly},
      {State::kCancelled, Kind::kArr, false, Role::kOrphan,
       Reason::kMatchesCancelledOnly},
  };
  for (const Case& c : cases) {
    // The kind is printed as its number in the enum, so a failure that reads 2 after the state
    // name concerns a DLA.
    SCOPED_TRACE(std::string(StateName(c.from)) + " " +
                 std::to_string(static_cast<int>(c.kind)));
    const Step s = Transition(c.from, c.kind, c.has_departure);
    EXPECT_EQ(s.role, c.role);
    EXPECT_EQ(s.reason, c.reason);
  }
}

// Covers the order of preference among live, arrived and cancelled flights, and the ambiguity of
// two live ones. The numbers are labels that Choose copies through, so no Flight objects are
// needed behind them.
TEST(PolicyTest, ChooseAmongFittingFlights) {
  struct Case {
    std::string name;
    std::vector<Candidate> fitting;
    Choice::What what;
    std::vector<std::size_t> flights;
    bool cancelled_only;
  } cases[] = {
      {"none", {}, Choice::kNone, {}, false},
      {"one live", {{3, State::kDelayed}}, Choice::kOne, {3}, false},
      {"live before arrived and cancelled",
       {{0, State::kArrived}, {1, State::kFiled}, {2, State::kCancelled}},
       Choice::kOne,
       {1},
       false},
      {"two live are ambiguous",
       {{0, State::kFiled}, {1, State::kDeparted}},
       Choice::kSeveral,
       {0, 1},
       false},
      {"arrived before cancelled",
       {{0, State::kCancelled}, {1, State::kArrived}},
       Choice::kOne,
       {1},
       false},
      {"cancelled only", {{4, State::kCancelled}}, Choice::kOne, {4}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Choice got = Choose(c.fitting);
    EXPECT_EQ(got.what, c.what);
    // Compared as a sequence: Choose keeps the order of the candidates, so two live flights must
    // come back as 0, 1.
    EXPECT_EQ(got.flights, c.flights);
    EXPECT_EQ(got.cancelled_only, c.cancelled_only);
  }
}

// ABC123 LFPG-EGLL, EOBT 2024-06-10T10:00Z, DOF 240610.
Flight TenOClock() {
  Flight f;
  f.aircraft_id = "ABC123";
  f.departure_aerodrome = "LFPG";
  f.destination_aerodrome = "EGLL";
  // 600 minutes is 10:00. The dereference relies on "240610" being a valid date.
  f.eobt = EobtOnDate(*DateDays("240610"), 600);
  f.dof = "240610";
  // 65 minutes, which makes the flight period 7 h 05. With no ATD set, the window for an arrival
  // runs from the EOBT to 17:05.
  f.plan.total_eet = "0105";
  return f;
}

// Holds messages against the same 10:00 flight, with times as minutes of the day. Pairs of rows
// sit on either side of a limit: 629 and 630 are 10:29 and 10:30 around the 29 minute tolerance,
// 420 and 419 are 07:00 and 06:59 around the earliest departure. The late ARR at 17:06 is one
// minute past the flight period. The DLA at 1300, or 21:40, fits because its time is not compared.
TEST(PolicyTest, MessageFitsFlight) {
  struct Case {
    std::string name;
    Kind kind;
    std::string arcid, adep, ades, dof;
    std::optional<int> time, arrival_time;
    bool fits, exact;
    // The resolved time expected on a fit, empty for the kinds that report none, CNL and DLA here.
    std::string at;
  } cases[] = {
      {"CNL at the EOBT",
       Kind::kCnl,
       "ABC123",
       "LFPG",
       "EGLL",
       "240610",
       600,
       {},
       true,
       true,
       ""},
      {"CNL 29 min off",
       Kind::kCnl,
       "ABC123",
       "LFPG",
       "EGLL",
       "240610",
       629,
       {},
       true,
       false,
       ""},
      {"CNL 30 min off",
       Kind::kCnl,
       "ABC123",
       "LFPG",
       "EGLL",
       "240610",
       630,
       {},
       false,
       false,
       ""},
      {"CNL of another DOF",
       Kind::kCnl,
       "ABC123",
       "LFPG",
       "EGLL",
       "240611",
       600,
       {},
       false,
       false,
       ""},
      {"CNL of another destination",
       Kind::kCnl,
       "ABC123",
       "LFPG",
       "EGKK",
       "",
       600,
       {},
       false,
       false,
       ""},
      {"DLA on the key alone",
       Kind::kDla,
       "ABC123",
       "LFPG",
       "EGLL",
       "",
       1300,
       {},
       true,
       false,
       ""},
      {"DEP 3 h early",
       Kind::kDep,
       "ABC123",
       "LFPG",
       "EGLL",
       "",
       420,
       {},
       true,
       false,
       "2024-06-10T07:00:00Z"},
      {"DEP more than 3 h early",
       Kind::kDep,
       "ABC123",
       "LFPG",
       "EGLL",
       "",
       419,
       {},
       false,
       false,
       ""},
      {"ARR without field 16 or 13b",
       Kind::kArr,
       "ABC123",
       "LFPG",
       "",
       "",
       {},
       720,
       true,
       false,
       "2024-06-10T12:00:00Z"},
      {"ARR past the flight period (EET + 6 h)",
       Kind::kArr,
       "ABC123",
       "LFPG",
       "",
       "",
       {},
       17 * 60 + 6,
       false,
       false,
       ""},
      {"ARR of another aircraft",
       Kind::kArr,
       "ABC124",
       "LFPG",
       "",
       "",
       {},
       720,
       false,
       false,
       ""},
  };
  // One flight serves all rows, as FitsFlight takes it by const reference and cannot carry a
  // change from one row to the next.
  const Flight f = TenOClock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that no field of the previous message remains.
    FlightMessage m;
    m.kind = c.kind;
    m.aircraft_id = c.arcid;
    m.departure = c.adep;
    m.destination = c.ades;
    m.dof = c.dof;
    m.time = c.time;
    m.arrival_time = c.arrival_time;
    const Fit got = FitsFlight(m, f);
    EXPECT_EQ(got.fits, c.fits);
    // The other results have meaning only on a fit; FitsFlight can leave `at` or `exact` set on a
    // message it turns down.
    if (!c.fits) continue;
    EXPECT_EQ(got.exact, c.exact);
    EXPECT_EQ(got.at ? got.at->Rfc3339() : "", c.at);
  }
}

// Sends a refused delay and then a modification to the same flight, so the second half starts from
// the filed values only if the first changed nothing.
TEST(PolicyTest, DelayAndModification) {
  Flight f = TenOClock();
  FlightMessage dla;
  dla.kind = Kind::kDla;
  dla.time = 9 * 60;  // read literally, 23 h later
  // The next 09:00 after an EOBT of 10:00 falls on the following day, and 23 h is over the 20 h
  // limit of SuspiciousDelay. No time is passed, as `at` serves DEP and ARR.
  EXPECT_TRUE(Apply(dla, std::nullopt, f).suspicious_delay);
  EXPECT_EQ(f.state, State::kFiled);

  FlightMessage chg;
  chg.kind = Kind::kChg;
  // The new EOBT is spread over two amendments, the time in field 13 and the date in the DOF of
  // field 18, with the time listed first. The EOBT expected below, 00:40 on 11 June, agrees with
  // both.
  chg.amendments = {{"7", "ABC124"},
                    {"16", "EGKK0115 EGLL"},
                    {"13", "LFPG0040"},
                    {"18", "PBN/A1B1 DOF/240611"},
                    {"15", "N0460F370 DCT XYZ DCT"}};
  const Applied a = Apply(chg, std::nullopt, f);
  // Field 7 brings this about, since field 13 repeats LFPG and changes only the time.
  EXPECT_TRUE(a.key_field_amended);
  EXPECT_EQ(f.aircraft_id, "ABC124");
  // The old identification must stay as an alias, or KeyFits would turn down later messages that
  // still quote ABC123.
  EXPECT_EQ(f.aircraft_id_aliases, std::vector<std::string>{"ABC123"});
  EXPECT_EQ(f.destination_aerodrome, "EGKK");
  EXPECT_EQ(f.eobt.Rfc3339(), "2024-06-11T00:40:00Z");
  EXPECT_EQ(f.dof, "240611");
  EXPECT_EQ(f.dof_aliases, std::vector<std::string>{"240610"});
  // Field 16 is divided: EGKK goes to the flight's key, checked above, while the EET and the
  // alternate go to the plan.
  EXPECT_EQ(f.plan.total_eet, "0115");
  EXPECT_EQ(f.plan.alternates, std::vector<std::string>{"EGLL"});
  EXPECT_EQ(f.plan.cruising_speed, "N0460");
  EXPECT_EQ(f.plan.cruising_level, "F370");
  EXPECT_EQ(f.plan.route, "DCT XYZ DCT");
}

}  // namespace
}  // namespace flights
