#include "internal/parsers/adexp_reader.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/domain/adexp.h"
#include "internal/parsers/adexp_fields.h"
#include "internal/parsers/icao_fields.h"
#include "internal/parsers/icao_items.h"

namespace parsers::adexp {
namespace {

using domain::AdexpField;

// The basic fields the mapping reads. The items of field 18 follow in the
// order a sender writes them there; DOF comes from EOBD and EET from the
// EETFIR fields.
enum Key {
  kTitle,
  kArcid,
  kSsrcode,
  kFltrul,
  kFlttyp,
  kNbarc,
  kArctyp,
  kWktrc,
  kCeqpt,
  kSeqpt,
  kAdep,
  kEobt,
  kEobd,
  kSpeed,
  kMach,
  kRfl,
  kRoute,
  kAdes,
  kTtleet,
  kAltrnt1,
  kAltrnt2,
  kAdarr,
  kAdarrz,
  kAta,
  kAtd,
  kIfplid,
  kFiltim,
  kSrc,
  kSts,
  kPbn,
  kNav,
  kCom,
  kDat,
  kSur,
  kDepz,
  kDestz,
  kReg,
  kSel,
  kTypz,
  kArcaddr,
  kDle,
  kOpr,
  kOrgnid,
  kPer,
  kAltnz,
  kRalt,
  kTalt,
  kRif,
  kRmk,
  kKeyCount
};

constexpr std::array<std::string_view, kKeyCount> kNames = {
    "TITLE",  "ARCID",  "SSRCODE", "FLTRUL", "FLTTYP",  "NBARC",   "ARCTYP",
    "WKTRC",  "CEQPT",  "SEQPT",   "ADEP",   "EOBT",    "EOBD",    "SPEED",
    "MACH",   "RFL",    "ROUTE",   "ADES",   "TTLEET",  "ALTRNT1", "ALTRNT2",
    "ADARR",  "ADARRZ", "ATA",     "ATD",    "IFPLID",  "FILTIM",  "SRC",
    "STS",    "PBN",    "NAV",     "COM",    "DAT",     "SUR",     "DEPZ",
    "DESTZ",  "REG",    "SEL",     "TYPZ",   "ARCADDR", "DLE",     "OPR",
    "ORGNID", "PER",    "ALTNZ",   "RALT",   "TALT",    "RIF",     "RMK"};

// Field 18 indicators of the items from kSts on; "" marks where DOF and
// EET go.
struct Item {
  Key key;
  std::string_view indicator;
};
constexpr std::array<Item, 21> kItems = {{
    {kSts, "STS"},    {kPbn, "PBN"},   {kNav, "NAV"},     {kCom, "COM"},
    {kDat, "DAT"},    {kSur, "SUR"},   {kDepz, "DEP"},    {kDestz, "DEST"},
    {kReg, "REG"},    {kSel, "SEL"},   {kTypz, "TYP"},    {kArcaddr, "CODE"},
    {kDle, "DLE"},    {kOpr, "OPR"},   {kOrgnid, "ORGN"}, {kPer, "PER"},
    {kAltnz, "ALTN"}, {kRalt, "RALT"}, {kTalt, "TALT"},   {kRif, "RIF"},
    {kRmk, "RMK"},
}};

// The Key named `name`, looked up among the names of its first letter.
std::optional<Key> KeyOf(std::string_view name) {
  static const auto* const kByLetter = [] {
    auto* t = new std::array<std::vector<Key>, 26>();
    for (std::size_t k = 0; k < kKeyCount; ++k) {
      (*t)[kNames[k][0] - 'A'].push_back(static_cast<Key>(k));
    }
    return t;
  }();
  if (name.empty() || !icao::IsUpper(name[0])) return std::nullopt;
  for (Key k : (*kByLetter)[name[0] - 'A']) {
    if (SameKeyword(kNames[k], name)) return k;
  }
  return std::nullopt;
}

std::string Dash(Key k) {
  std::string out = "-";
  out.append(kNames[k]);
  return out;
}

class Mapper {
 public:
  explicit Mapper(FieldsResult& read)
      : text_(std::move(read.text)), fields_(std::move(read.fields)) {
    const std::string_view text = text_;
    for (std::size_t i = 0; i < fields_.size(); i += 1 + fields_[i].size) {
      const AdexpField& f = fields_[i];
      if (f.kind != AdexpField::Kind::kBasic) continue;
      const std::string_view key = text.substr(f.key_begin, f.key_size);
      const std::string_view value = text.substr(f.value_begin, f.value_size);
      if (SameKeyword(key, "EETFIR")) {
        AddEet(value);
        continue;
      }
      const std::optional<Key> k = KeyOf(key);
      if (k && v_[*k].empty()) v_[*k] = value;
    }
  }

  std::string_view V(Key k) const { return v_[k]; }
  // EOBD when it is a date (YYMMDD), as field 18 DOF is read.
  std::string_view Dof() const {
    return icao::Digits(v_[kEobd], 6) ? v_[kEobd] : std::string_view();
  }
  std::string& error() { return error_; }

  bool Need(Key k) {
    if (!v_[k].empty()) return true;
    error_ = Dash(k) + " missing";
    return false;
  }

  // Field 7 from ARCID and SSRCODE.
  bool R7() {
    if (!Need(kArcid)) return false;
    b7_.assign(v_[kArcid]);
    if (!v_[kSsrcode].empty()) {
      b7_ += '/';
      b7_.append(v_[kSsrcode]);
    }
    return Checked(icao::Read7(b7_, c_, f7), "-ARCID -SSRCODE");
  }

  bool R8(bool required) {
    if (v_[kFltrul].empty() && v_[kFlttyp].empty()) {
      return !required || Need(kFltrul);
    }
    b8_.assign(v_[kFltrul]);
    b8_.append(v_[kFlttyp]);
    return Checked(icao::Read8(b8_, c_), "-FLTRUL -FLTTYP");
  }

  bool R9(bool required) {
    if (v_[kArctyp].empty()) return !required || Need(kArctyp);
    if (!Need(kWktrc)) return false;
    b9_.assign(v_[kNbarc]);
    b9_.append(v_[kArctyp]);
    b9_ += '/';
    b9_.append(v_[kWktrc]);
    return Checked(icao::Read9(b9_, c_), "-NBARC -ARCTYP -WKTRC");
  }

  bool R10() {
    if (v_[kCeqpt].empty() && v_[kSeqpt].empty()) return true;
    b10_.assign(v_[kCeqpt]);
    b10_ += '/';
    b10_.append(v_[kSeqpt]);
    return Checked(icao::Read10(b10_, c_), "-CEQPT -SEQPT");
  }

  // Field 13 from ADEP and `time`, EOBT unless told otherwise.
  bool R13(bool time_required, Key time = kEobt) {
    if (!Need(kAdep) || (time_required && !Need(time))) return false;
    b13_.assign(v_[kAdep]);
    b13_.append(v_[time]);
    return Checked(icao::Read13(b13_, c_, f13),
                   time == kEobt ? "-ADEP -EOBT" : "-ADEP -ATD");
  }

  // Field 15: ROUTE when it starts with the speed and level, else SPEED
  // (or MACH) and RFL before it.
  bool R15(bool required) {
    const std::string_view route = v_[kRoute];
    const std::string_view speed = v_[kSpeed].empty() ? v_[kMach] : v_[kSpeed];
    if (route.empty() && (speed.empty() || v_[kRfl].empty())) {
      return !required || Need(kRoute);
    }
    if (icao::IsSpeedAndLevel(icao::FirstWord(route).first) || speed.empty() ||
        v_[kRfl].empty()) {
      b15_.assign(route);
    } else {
      b15_.assign(speed);
      b15_.append(v_[kRfl]);
      if (!route.empty()) {
        b15_ += ' ';
        b15_.append(route);
      }
    }
    return Checked(icao::Read15(b15_, c_, f15), "-SPEED -RFL -ROUTE");
  }

  bool R16(bool flight_plan, bool required) {
    if (v_[kAdes].empty()) return !required || Need(kAdes);
    if (flight_plan && !Need(kTtleet)) return false;
    b16_.assign(v_[kAdes]);
    b16_.append(v_[kTtleet]);
    for (Key k : {kAltrnt1, kAltrnt2}) {
      if (v_[k].empty()) continue;
      b16_ += ' ';
      b16_.append(v_[k]);
    }
    return Checked(icao::Read16(b16_, flight_plan, c_, f16),
                   "-ADES -TTLEET -ALTRNT1 -ALTRNT2");
  }

  // Field 17 from ADARR (ZZZZ with ADARRZ as the name) and ATA.
  bool R17() {
    const bool named = v_[kAdarr].empty() && !v_[kAdarrz].empty();
    if (!named && !Need(kAdarr)) return false;
    if (!Need(kAta)) return false;
    b17_.assign(named ? std::string_view("ZZZZ") : v_[kAdarr]);
    b17_.append(v_[kAta]);
    if (named) {
      b17_ += ' ';
      b17_.append(v_[kAdarrz]);
    }
    return Checked(icao::Read17(b17_, c_, f17), "-ADARR -ATA");
  }

  // Field 18 as its ICAO form writes it, EOBD as its DOF. True when it
  // holds an item other than DOF.
  bool Other() {
    other_.clear();
    bool items = false;
    const auto add = [&](std::string_view indicator, std::string_view value) {
      if (value.empty()) return;
      if (!other_.empty()) other_ += ' ';
      other_.append(indicator);
      other_ += '/';
      other_.append(value);
    };
    for (const Item& item : kItems) {
      if (item.key == kReg) add("DOF", v_[kEobd]);
      if (item.key == kSel && !eet_.empty()) {
        add("EET", eet_);
        items = true;
      }
      items = items || !v_[item.key].empty();
      add(item.indicator, v_[item.key]);
    }
    return items;
  }

  // Moves the fields and the IFPS data into `out`. The views into the text
  // stay valid: its storage moves with it (see ReadFields).
  void Fill(domain::AdexpData& out) {
    out.Title.assign(v_[kTitle]);
    out.Ifplid.assign(v_[kIfplid]);
    out.FilingTime.assign(v_[kFiltim]);
    out.Eobd.assign(v_[kEobd]);
    out.Source.assign(v_[kSrc]);
    out.Text = std::move(text_);
    out.Fields = std::move(fields_);
  }

  icao::Field7 f7;
  icao::AerodromeTime f13, f16;
  icao::Field15 f15;
  icao::Field17 f17;
  std::string b8_, b9_, b10_, b15_, b16_;
  std::string other_;

 private:
  void AddEet(std::string_view value) {
    if (!eet_.empty()) eet_ += ' ';
    for (char ch : value) {
      if (ch != ' ') eet_ += ch;
    }
  }

  bool Checked(bool ok, std::string_view names) {
    if (ok) return true;
    error_.assign(names);
    error_ += ": ";
    error_ += c_.error();
    return false;
  }

  std::string text_;
  std::vector<AdexpField> fields_;
  std::array<std::string_view, kKeyCount> v_{};
  std::string eet_;
  std::string b7_, b13_, b17_;
  icao::Checks c_;
  std::string error_;
};

icao::MessageResult Failed(std::string category, Mapper& m) {
  return {std::move(category), {}, std::move(m.error())};
}

icao::MessageResult ReadFpl(Mapper& m) {
  if (!m.R7() || !m.R8(true) || !m.R9(true) || !m.R10() || !m.R13(true) ||
      !m.R15(true) || !m.R16(true, true)) {
    return Failed("FPL", m);
  }
  m.Other();
  domain::FPL r;
  r.Category = "FPL";
  r.FlightNumber.assign(m.f7.id);
  r.AircraftID = m.b9_;
  r.SSRModeAndCode = m.b10_;
  r.FlightRulesAndType = m.b8_;
  r.CruisingSpeedAndLevel.assign(m.f15.speed_and_level);
  r.DepartureAirport.assign(m.f13.aerodrome);
  r.DepartureTime.assign(m.f13.time);
  r.Route.assign(m.f15.route);
  r.DestinationAndTotalTime.assign(m.f16.aerodrome);
  r.DestinationAndTotalTime.append(m.f16.time);
  r.AlternateAirport.assign(m.f16.rest);
  r.EstimatedArrivalTime.assign(m.f16.time);
  const icao::OtherItems items(m.other_);
  r.PBN.assign(items.Get(icao::OtherItems::kPbn));
  r.NavigationEquipment.assign(items.Get(icao::OtherItems::kNav));
  r.EstimatedElapsedTime.assign(items.Get(icao::OtherItems::kEet));
  r.SELCALCode.assign(items.Get(icao::OtherItems::kSel));
  r.Register.assign(items.Get(icao::OtherItems::kReg));
  r.PerformanceCategory.assign(items.Get(icao::OtherItems::kPer));
  r.RerouteInformation.assign(items.Get(icao::OtherItems::kRif));
  r.Remarks.assign(items.Get(icao::OtherItems::kRmk));
  r.DateOfFlight.assign(items.DateOfFlight());
  r.OtherInfo = std::move(m.other_);
  m.Fill(r.Adexp);
  return {"FPL", std::move(r), {}};
}

icao::MessageResult ReadChg(Mapper& m) {
  if (!m.R7() || !m.R13(false) || !m.R16(false, true) || !m.R8(false) ||
      !m.R9(false) || !m.R10() || !m.R15(false)) {
    return Failed("CHG", m);
  }
  domain::CHG r;
  r.Category = "CHG";
  r.AircraftID.assign(m.f7.id);
  r.SSRModeAndCode.assign(m.f7.ssr);
  r.DepartureAirport.assign(m.f13.aerodrome);
  r.DepartureTime.assign(m.f13.time);
  r.DestinationAirport.assign(m.f16.aerodrome);
  // The plan's content stands in the message whole: each ICAO field it
  // gives beyond the key becomes one amendment.
  const auto amend = [&r](std::string_view field, std::string_view value) {
    if (!value.empty())
      r.Amendments.push_back({std::string(field), std::string(value)});
  };
  amend("8", m.b8_);
  amend("9", m.b9_);
  amend("10", m.b10_);
  amend("15", m.b15_);
  if (!m.V(kTtleet).empty() || !m.f16.rest.empty()) amend("16", m.b16_);
  // Field 18 whole, with EOBD as its DOF, as a modification gives it: an
  // amended field 18 without DOF would take the plan's date of flight away.
  if (m.Other()) amend("18", m.other_);
  r.DateOfFlight.assign(m.Dof());
  r.OtherInfo = std::move(m.other_);
  m.Fill(r.Adexp);
  return {"CHG", std::move(r), {}};
}

icao::MessageResult ReadDla(Mapper& m) {
  if (!m.R7() || !m.R13(true) || !m.R16(false, true)) return Failed("DLA", m);
  m.Other();
  domain::DLA r;
  r.Category = "DLA";
  r.AircraftID.assign(m.f7.id);
  r.SSRModeAndCode.assign(m.f7.ssr);
  r.DepartureAirport.assign(m.f13.aerodrome);
  r.NewDepartureTime.assign(m.f13.time);
  r.ArrivalAirport.assign(m.f16.aerodrome);
  r.ArrivalTime.assign(m.f16.time);
  r.DateOfFlight.assign(m.Dof());
  r.OtherInfo = std::move(m.other_);
  m.Fill(r.Adexp);
  return {"DLA", std::move(r), {}};
}

icao::MessageResult ReadCnl(Mapper& m) {
  if (!m.R7() || !m.R13(false) || !m.R16(false, true)) return Failed("CNL", m);
  m.Other();
  domain::CNL r;
  r.Category = "CNL";
  r.AircraftID.assign(m.f7.id);
  r.DepartureAirport.assign(m.f13.aerodrome);
  r.DestinationAirport.assign(m.f16.aerodrome);
  r.DateOfFlight.assign(m.Dof());
  r.OtherInfo = std::move(m.other_);
  m.Fill(r.Adexp);
  return {"CNL", std::move(r), {}};
}

icao::MessageResult ReadDep(Mapper& m) {
  const Key time = m.V(kAtd).empty() ? kEobt : kAtd;
  if (!m.R7() || !m.R13(false, time) || !m.R16(false, true)) {
    return Failed("DEP", m);
  }
  m.Other();
  domain::DEP r;
  r.Category = "DEP";
  r.AircraftID.assign(m.f7.id);
  r.SSRModeAndCode.assign(m.f7.ssr);
  r.DepartureAirport.assign(m.f13.aerodrome);
  r.DepartureTime.assign(m.f13.time);
  r.Destination.assign(m.f16.aerodrome);
  r.EstimatedElapsedTime.assign(m.f16.time);
  r.AlternateAirport.assign(m.f16.rest);
  r.DateOfFlight.assign(m.Dof());
  r.OtherInfo = std::move(m.other_);
  m.Fill(r.Adexp);
  return {"DEP", std::move(r), {}};
}

icao::MessageResult ReadArr(Mapper& m) {
  if (!m.R7() || !m.R13(false) || !m.R16(false, false) || !m.R17()) {
    return Failed("ARR", m);
  }
  m.Other();
  domain::ARR r;
  r.Category = "ARR";
  r.AircraftID.assign(m.f7.id);
  r.SSRModeAndCode.assign(m.f7.ssr);
  r.DepartureAirport.assign(m.f13.aerodrome);
  r.DepartureTime.assign(m.f13.time);
  r.ArrivalAirport.assign(m.f17.aerodrome);
  r.ArrivalTime.assign(m.f17.time);
  r.DateOfFlight.assign(m.Dof());
  r.OtherInfo = std::move(m.other_);
  // As in the ICAO form, the planned destination is given only when the
  // flight landed elsewhere.
  if (m.f16.aerodrome != m.f17.aerodrome) {
    r.PlannedDestination.assign(m.f16.aerodrome);
  }
  r.ArrivalAerodromeName.assign(m.f17.name);
  m.Fill(r.Adexp);
  return {"ARR", std::move(r), {}};
}

bool IsTitleStart(std::string_view raw, std::size_t i) {
  constexpr std::string_view kTitle = "-TITLE";
  if (raw.substr(i, kTitle.size()) != kTitle) return false;
  std::size_t j = i + kTitle.size();
  if (j >= raw.size() || (raw[j] != ' ' && raw[j] != '\t')) return false;
  while (j < raw.size() && (raw[j] == ' ' || raw[j] == '\t')) ++j;
  return j < raw.size() && icao::IsUpper(raw[j]);
}

}  // namespace

std::optional<icao::MessageSpan> FindMessage(std::string_view raw) {
  for (std::size_t at = raw.find("-TITLE"); at != std::string_view::npos;
       at = raw.find("-TITLE", at + 1)) {
    if (!IsTitleStart(raw, at)) continue;
    std::size_t i = at;
    while (i > 0 && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) --i;
    if (i > 0 && raw[i - 1] == '(') {
      return icao::MessageSpan{at, icao::MessageEnd(raw, at), true};
    }
    while (i > 0 && (raw[i - 1] == '\x01' || raw[i - 1] == '\x02')) --i;
    if (i == 0 || raw[i - 1] == '\n' || raw[i - 1] == '\r') {
      return icao::MessageSpan{at, icao::OpenEnd(raw, at), false};
    }
  }
  return std::nullopt;
}

// The record category of a title: its ICAO message type, else "ADEXP-"
// and the title.
std::string CategoryOf(std::string_view title) {
  if (title == "IFPL" || title == "IACH" || title == "IAPL") return "FPL";
  if (title == "ICHG") return "CHG";
  if (title == "IDLA") return "DLA";
  if (title == "ICNL") return "CNL";
  if (title == "IDEP") return "DEP";
  if (title == "IARR") return "ARR";
  std::string out = "ADEXP-";
  out.append(title);
  return out;
}

icao::MessageResult ReadMessage(std::string_view text) {
  FieldsResult fields = ReadFields(text);
  Mapper m(fields);
  const std::string_view title = m.V(kTitle);
  std::string category = CategoryOf(title);
  if (!fields.error.empty()) {
    return {std::move(category), {}, std::move(fields.error)};
  }
  if (category == "FPL") return ReadFpl(m);
  if (category == "CHG") return ReadChg(m);
  if (category == "DLA") return ReadDla(m);
  if (category == "CNL") return ReadCnl(m);
  if (category == "DEP") return ReadDep(m);
  if (category == "ARR") return ReadArr(m);
  if (title == "ACK" || title == "MAN" || title == "REJ") {
    domain::AdexpReply r;
    r.Category = category;
    m.Fill(r.Adexp);
    return {std::move(category), std::move(r), {}};
  }
  std::string error = "no record for ADEXP title ";
  error.append(title);
  return {std::move(category), {}, std::move(error)};
}

}  // namespace parsers::adexp
