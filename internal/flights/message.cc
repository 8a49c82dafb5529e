/*
 * Turns a raw telegram into the flat FlightMessage that matching and replay work on. ParseIcao
 * yields one of several record types, and Reader copies the one present into common fields.
 * ReadFlightMessage then settles what the copy leaves open: the SSR suffix, the time of a CNL, an
 * invalid date and a missing plan id. Those steps come after the visit because they depend on the
 * kind and fields Reader sets. ReplaysBefore gives the messages a fixed order.
 */
#include "internal/flights/message.h"

#include <tuple>
#include <variant>

#include "internal/domain/aviation.h"
#include "internal/flights/plan.h"
#include "internal/flights/time_resolution.h"
#include "internal/parsers/icao_fields.h"
#include "internal/parsers/icao_parser.h"

namespace flights {
namespace {

// The IFPS plan id as it stands in IFPS output ("-IFPLID AA00000001" or
// "IFPLID/AA00000001"): two letters and eight digits.
std::string FindIfplid(std::string_view text) {
  constexpr std::string_view kTag = "IFPLID";
  // A tag with no blank or slash after it, or with a malformed id, does not end the search; it
  // goes on one character further.
  for (std::size_t at = text.find(kTag); at != std::string_view::npos;
       at = text.find(kTag, at + 1)) {
    std::size_t i = at + kTag.size();
    if (i >= text.size() || (text[i] != ' ' && text[i] != '/')) continue;
    while (i < text.size() && (text[i] == ' ' || text[i] == '/')) ++i;
    const std::string_view id = text.substr(i, 10);
    // The length test comes first, so id[0] and id[1] are not read when the text ends early.
    if (id.size() == 10 && parsers::icao::IsUpper(id[0]) &&
        parsers::icao::IsUpper(id[1]) &&
        parsers::icao::Digits(id.substr(2), 8)) {
      return std::string(id);
    }
  }
  return {};
}

// The aircraft identification without an SSR code.
std::string Arcid(std::string_view f7) {
  // Without a slash, find returns npos and substr keeps the whole text; "ABC123/A1234" becomes
  // "ABC123".
  return std::string(f7.substr(0, f7.find('/')));
}

// Visitor with one overload per record type. It holds a reference, so a temporary Reader still
// fills the caller's message. The two empty overloads leave the kind at kOther, which
// ReadFlightMessage later marks unreadable.
struct Reader {
  FlightMessage& m;

  void Time(std::string_view hhmm) { m.time = MinutesOfDay(hhmm); }

  void operator()(const std::monostate&) {}
  void operator()(const domain::AdexpReply&) {}

  // An ADEXP record carries its plan id, EOBD as the date of flight and,
  // in an IARR, the planned destination always. In an IDLA, EOBD is the
  // date of the new EOBT, not the date the plan was filed for, so it is
  // not compared as the DOF.
  void Adexp(const domain::AdexpData& a) {
    // Runs last in each overload: it reads m.kind and replaces the DOF, and for an ARR the
    // destination, already copied from the record.
    if (a.empty()) return;
    m.ifplid = a.Ifplid;
    m.dof = m.kind == Kind::kDla ? std::string() : a.Eobd;
    if (m.kind == Kind::kArr) m.destination = a.Value("ADES");
  }
  void operator()(const domain::FPL& r) {
    m.kind = Kind::kFpl;
    m.aircraft_id = r.FlightNumber;
    m.departure = r.DepartureAirport;
    // The record keeps the destination and total EET as one text: "EGLL0105" gives "EGLL".
    m.destination = r.DestinationAndTotalTime.substr(0, 4);
    Time(r.DepartureTime);
    m.dof = r.DateOfFlight;
    m.plan = PlanFromFpl(r);
    Adexp(r.Adexp);
  }
  void operator()(const domain::CHG& r) {
    m.kind = Kind::kChg;
    m.aircraft_id = r.AircraftID;
    m.departure = r.DepartureAirport;
    m.destination = r.DestinationAirport;
    Time(r.DepartureTime);
    m.dof = r.DateOfFlight;
    m.amendments = r.Amendments;
    Adexp(r.Adexp);
  }
  void operator()(const domain::DLA& r) {
    m.kind = Kind::kDla;
    m.aircraft_id = r.AircraftID;
    m.departure = r.DepartureAirport;
    m.destination = r.ArrivalAirport;
    // For a DLA, m.time is the new EOBT, which is why FitsFlight does not compare it with the
    // flight's present one.
    Time(r.NewDepartureTime);
    m.dof = r.DateOfFlight;
    Adexp(r.Adexp);
  }
  void operator()(const domain::CNL& r) {
    m.kind = Kind::kCnl;
    m.aircraft_id = r.AircraftID;
    m.departure = r.DepartureAirport;
    m.destination = r.DestinationAirport;
    m.dof = r.DateOfFlight;
    Adexp(r.Adexp);
  }
  void operator()(const domain::DEP& r) {
    m.kind = Kind::kDep;
    m.aircraft_id = r.AircraftID;
    m.departure = r.DepartureAirport;
    m.destination = r.Destination;
    Time(r.DepartureTime);
    m.dof = r.DateOfFlight;
    Adexp(r.Adexp);
  }
  void operator()(const domain::ARR& r) {
    m.kind = Kind::kArr;
    m.aircraft_id = r.AircraftID;
    m.departure = r.DepartureAirport;
    m.destination = r.PlannedDestination;
    Time(r.DepartureTime);
    m.dof = r.DateOfFlight;
    m.arrival_aerodrome = r.ArrivalAirport;
    m.arrival_name = r.ArrivalAerodromeName;
    m.arrival_time = MinutesOfDay(r.ArrivalTime);
    Adexp(r.Adexp);
  }
};

// The CNL record has no field 13b; the reader keeps it only in the body.
std::optional<int> CnlTime(std::string_view body) {
  const parsers::icao::Fields f(body);
  const std::string_view f13 = f.At(2);
  // Four characters of aerodrome, then four of time: "LFPG1000" gives 600. A shorter field has no
  // time, and FitsFlight then goes by the key alone.
  if (f13.size() < 8) return std::nullopt;
  return MinutesOfDay(f13.substr(4, 4));
}

}  // namespace

FlightMessage ReadFlightMessage(std::string_view text, core::Instant received,
                                const std::string& name) {
  FlightMessage m;
  m.name = name;
  m.text.assign(text);
  domain::ParsedMessage p = parsers::ParseIcao(text);
  m.category = p.Category;
  m.body = std::move(p.Body);
  if (!p.OriginatorDateTime.empty()) {
    m.filed_at = ResolveFilingTime(p.OriginatorDateTime, received);
    m.filing_time_invalid = !m.filed_at;
  }
  // An invalid filing time falls back to the receipt time, so the message still has a place in the
  // replay.
  m.event_time =
      m.filed_at ? m.filed_at->UnixSeconds() : received.UnixSeconds();
  // Name, text, body and times are set before this return, so an unreadable telegram can still be
  // sorted.
  if (!p.Parsed) {
    m.unreadable = Reason::kUnreadable;
    return m;
  }
  std::visit(Reader{m}, p.BodyData);
  m.aircraft_id = Arcid(m.aircraft_id);
  if (m.kind == Kind::kCnl) {
    // The get cannot throw, since kCnl is set solely by the overload for domain::CNL.
    const auto& cnl = std::get<domain::CNL>(p.BodyData);
    m.time = cnl.Adexp.empty() ? CnlTime(m.body)
                               : MinutesOfDay(cnl.Adexp.Value("EOBT"));
  }
  if (m.kind == Kind::kFpl && !m.time) m.kind = Kind::kOther;
  // Comes before the general kUnreadable below, so a bad date keeps its own reason even when the
  // plan also lacks a time.
  if (!m.dof.empty() && !DateDays(m.dof)) {
    m.kind = Kind::kOther;
    m.unreadable = Reason::kInvalidDate;
  }
  if (m.kind == Kind::kOther && m.unreadable == Reason::kNone) {
    m.unreadable = Reason::kUnreadable;
  }
  // Searches the raw telegram, and only when the ADEXP data gave no id.
  if (m.ifplid.empty()) m.ifplid = FindIfplid(text);
  return m;
}

bool ReplaysBefore(const FlightMessage& a, const FlightMessage& b) {
  // Kinds compare in enum order, so at equal times an FPL precedes a CHG. Messages equal in all
  // four parts are equivalent, as a sort requires.
  return std::tie(a.event_time, a.kind, a.name, a.text) <
         std::tie(b.event_time, b.kind, b.name, b.text);
}

}  // namespace flights
