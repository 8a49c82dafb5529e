#include "internal/parsers/icao_parser.h"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "internal/core/instant.h"
#include "internal/core/uuid.h"
#include "internal/parsers/icao_heading.h"
#include "internal/parsers/icao_items.h"
#include "internal/parsers/whitespace.h"

namespace parsers {
namespace icao {
namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsUpper(c) || IsDigit(c); }
bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\t'; }

bool Digits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool IsAerodrome(std::string_view s) {
  return s.size() == 4 && IsUpper(s[0]) && IsUpper(s[1]) && IsUpper(s[2]) &&
         IsUpper(s[3]);
}

std::size_t LeadingUpper(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && IsUpper(s[n])) ++n;
  return n;
}

// Splits `s` at its first run of white space: the first word and the
// trimmed rest.
std::pair<std::string_view, std::string_view> FirstWord(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && !IsBlank(s[i])) ++i;
  return {s.substr(0, i), TrimSpace(s.substr(i))};
}

// The fields of one message: the runs between hyphens and EN DASHes.
class Fields {
 public:
  explicit Fields(std::string_view text) : text_(text) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '-') {
        bounds_.emplace_back(begin, i);
        begin = i + 1;
      } else if (text[i] == '\xe2' && text.size() - i >= 3 &&
                 text[i + 1] == '\x80' && text[i + 2] == '\x93') {
        bounds_.emplace_back(begin, i);
        begin = i + 3;
        i += 2;
      }
    }
    bounds_.emplace_back(begin, text.size());
  }

  std::size_t size() const { return bounds_.size(); }
  // Cuts run `i` in two at `at`, an offset into the text inside the run.
  void Split(std::size_t i, std::size_t at) {
    bounds_.insert(bounds_.begin() + i + 1, {at, bounds_[i].second});
    bounds_[i].second = at;
  }
  std::size_t OffsetOf(std::string_view part) const {
    return part.data() - text_.data();
  }
  // Run `i`, trimmed; empty past the end.
  std::string_view At(std::size_t i) const {
    if (i >= bounds_.size()) return {};
    return TrimSpace(
        text_.substr(bounds_[i].first, bounds_[i].second - bounds_[i].first));
  }
  // Runs [i, j) with the separators between them, trimmed.
  std::string_view Join(std::size_t i, std::size_t j) const {
    if (i >= j || i >= bounds_.size()) return {};
    const std::size_t b = bounds_[i].first;
    return TrimSpace(text_.substr(b, bounds_[j - 1].second - b));
  }

 private:
  std::string_view text_;
  std::vector<std::pair<std::size_t, std::size_t>> bounds_;
};

// Collects the first failure of a message's checks.
class Checks {
 public:
  bool ok() const { return error_.empty(); }
  std::string& error() { return error_; }

  bool Missing(int field, std::string_view name) {
    if (ok()) {
      error_ = "field " + std::to_string(field) + " (";
      error_.append(name);
      error_ += ") missing";
    }
    return false;
  }
  bool Malformed(int field, std::string_view text, std::string_view what) {
    if (ok()) {
      error_ = "field " + std::to_string(field) + ": \"";
      error_.append(text);
      error_ += "\" is no ";
      error_.append(what);
    }
    return false;
  }

 private:
  std::string error_;
};

struct Field7 {
  std::string_view id;
  std::string_view ssr;
};

bool Read7(std::string_view s, Checks& c, Field7& out) {
  if (s.empty()) return c.Missing(7, "aircraft identification");
  const std::size_t slash = s.find('/');
  const std::string_view id = s.substr(0, slash);
  bool good = !id.empty() && id.size() <= 7;
  for (char ch : id) good = good && IsAlnum(ch);
  if (!good) return c.Malformed(7, id, "aircraft identification");
  out.id = id;
  if (slash != std::string_view::npos) {
    const std::string_view ssr = s.substr(slash + 1);
    const std::string_view code =
        !ssr.empty() && IsUpper(ssr[0]) ? ssr.substr(1) : ssr;
    if (!Digits(code, 4)) return c.Malformed(7, ssr, "SSR mode and code");
    out.ssr = ssr;
  }
  return true;
}

bool Read8(std::string_view s, Checks& c) {
  if (s.empty()) return c.Missing(8, "flight rules and type of flight");
  const auto rules = std::string_view("IVYZ");
  const auto types = std::string_view("SNGMX");
  const bool good =
      (s.size() == 1 || s.size() == 2) &&
      rules.find(s[0]) != std::string_view::npos &&
      (s.size() == 1 || types.find(s[1]) != std::string_view::npos);
  return good || c.Malformed(8, s, "flight rules and type of flight");
}

bool Read9(std::string_view s, Checks& c) {
  if (s.empty()) return c.Missing(9, "type of aircraft");
  std::size_t i = 0;
  while (i < s.size() && i < 2 && IsDigit(s[i])) ++i;
  const std::size_t type = i;
  if (i < s.size() && IsUpper(s[i])) ++i;
  while (i < s.size() && IsAlnum(s[i]) && i - type < 4) ++i;
  const bool good =
      i - type >= 2 && IsUpper(s[type]) && i + 2 == s.size() && s[i] == '/' &&
      std::string_view("LMHJ").find(s[i + 1]) != std::string_view::npos;
  return good ||
         c.Malformed(9, s, "aircraft type and wake turbulence category");
}

bool Read10(std::string_view s, Checks& c) {
  if (s.empty()) return c.Missing(10, "equipment");
  const std::size_t slash = s.find('/');
  bool good = slash != std::string_view::npos && slash > 0;
  for (std::size_t i = 0; good && i < s.size(); ++i) {
    good = i == slash || IsAlnum(s[i]);
  }
  return good || c.Malformed(10, s, "equipment and capabilities");
}

struct AerodromeTime {
  std::string_view aerodrome;
  std::string_view time;
  std::string_view rest;  // what follows the first word, trimmed
};

// "EGLL1400", "EGLL" or "EGLL1400 MORE": the aerodrome, the time when
// given, and the rest.
bool ReadAerodromeTime(int field, std::string_view s, Checks& c,
                       AerodromeTime& out) {
  const auto [word, rest] = FirstWord(s);
  const std::size_t n = LeadingUpper(word);
  const std::string_view ad = word.substr(0, n);
  if (!IsAerodrome(ad)) {
    return c.Malformed(field, ad.empty() ? word : ad, "aerodrome");
  }
  const std::string_view time = word.substr(n);
  if (!time.empty() && !Digits(time, 4)) {
    return c.Malformed(field, time, "time");
  }
  out = {ad, time, rest};
  return true;
}

bool Read13(std::string_view s, Checks& c, AerodromeTime& out) {
  if (s.empty()) return c.Missing(13, "departure aerodrome");
  if (!ReadAerodromeTime(13, s, c, out)) return false;
  if (!out.rest.empty()) return c.Malformed(13, s, "aerodrome and time");
  return true;
}

struct Field15 {
  std::string_view speed_and_level;
  std::string_view route;
};

bool IsSpeedAndLevel(std::string_view s) {
  std::size_t speed = 0;
  if (!s.empty() && (s[0] == 'N' || s[0] == 'K')) {
    speed = 5;
  } else if (!s.empty() && s[0] == 'M') {
    speed = 4;
  }
  if (speed == 0 || s.size() <= speed ||
      !Digits(s.substr(1, speed - 1), speed - 1)) {
    return false;
  }
  const std::string_view level = s.substr(speed);
  if (level == "VFR") return true;
  switch (level[0]) {
    case 'F':
    case 'A':
      return Digits(level.substr(1), 3);
    case 'S':
    case 'M':
      return Digits(level.substr(1), 4);
    default:
      return false;
  }
}

bool Read15(std::string_view s, Checks& c, Field15& out) {
  if (s.empty()) return c.Missing(15, "cruising speed, level and route");
  const auto [first, route] = FirstWord(s);
  if (!IsSpeedAndLevel(first)) {
    return c.Malformed(15, first, "cruising speed and level");
  }
  out = {first, route};
  return true;
}

// Field 16: the destination, its time (required in a flight plan) and, in a
// flight plan, up to two alternates.
bool Read16(std::string_view s, bool flight_plan, Checks& c,
            AerodromeTime& out) {
  if (s.empty()) return c.Missing(16, "destination aerodrome");
  if (!ReadAerodromeTime(16, s, c, out)) return false;
  if (flight_plan && out.time.empty()) {
    return c.Missing(16, "total estimated elapsed time");
  }
  for (std::string_view rest = out.rest; !rest.empty();) {
    const auto [word, more] = FirstWord(rest);
    if (!IsAerodrome(word)) return c.Malformed(16, word, "aerodrome");
    rest = more;
  }
  return true;
}

struct Field17 {
  std::string_view aerodrome;
  std::string_view time;
  std::string_view name;
};

bool Read17(std::string_view s, Checks& c, Field17& out) {
  if (s.empty()) return c.Missing(17, "arrival aerodrome");
  AerodromeTime at;
  if (!ReadAerodromeTime(17, s, c, at)) return false;
  if (at.time.empty()) return c.Missing(17, "time of arrival");
  out = {at.aerodrome, at.time, at.rest};
  return true;
}

// "9/B738/M": one or two digits, a slash, the new content.
bool IsAmendmentStart(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && i < 2 && IsDigit(s[i])) ++i;
  return i > 0 && i < s.size() && s[i] == '/';
}

// Field 19 items begin with one of these letters and a slash.
bool IsSupplementaryStart(std::string_view s) {
  return s.size() >= 2 && s[1] == '/' &&
         std::string_view("EPRSJDANC").find(s[0]) != std::string_view::npos;
}

// Field 18 read from the runs [from, to): its text ("0" reads as empty).
std::string_view OtherText(const Fields& f, std::size_t from, std::size_t to) {
  const std::string_view text = f.Join(from, to);
  return text == "0" ? std::string_view() : text;
}

// The first run at or after `from` for which `starts` holds, else the end.
template <typename Pred>
std::size_t FindRun(const Fields& f, std::size_t from, Pred starts) {
  for (std::size_t i = from; i < f.size(); ++i) {
    if (starts(f.At(i))) return i;
  }
  return f.size();
}

MessageResult Fail(std::string_view category, Checks& c) {
  MessageResult r;
  r.category.assign(category);
  r.error = std::move(c.error());
  return r;
}

MessageResult ReadFpl(const Field3& f3, const Fields& f) {
  Checks c;
  Field7 f7;
  AerodromeTime f13, f16;
  Field15 f15;
  if (!Read7(f.At(1), c, f7) || !Read8(f.At(2), c) || !Read9(f.At(3), c) ||
      !Read10(f.At(4), c) || !Read13(f.At(5), c, f13) ||
      !Read15(f.At(6), c, f15) || !Read16(f.At(7), true, c, f16)) {
    return Fail(f3.type, c);
  }
  const std::size_t f19 = FindRun(f, 8, IsSupplementaryStart);
  domain::FPL r;
  r.Category.assign(f3.type);
  r.FlightNumber.assign(f7.id);
  r.ReferenceData.assign(f3.reference);
  r.AircraftID.assign(f.At(3));
  r.SSRModeAndCode.assign(f.At(4));
  r.FlightRulesAndType.assign(f.At(2));
  r.CruisingSpeedAndLevel.assign(f15.speed_and_level);
  r.DepartureAirport.assign(f13.aerodrome);
  r.DepartureTime.assign(f13.time);
  r.Route.assign(f15.route);
  r.DestinationAndTotalTime.assign(f16.aerodrome);
  r.DestinationAndTotalTime.append(f16.time);
  r.AlternateAirport.assign(f16.rest);
  const std::string_view other = OtherText(f, 8, f19);
  r.OtherInfo.assign(other);
  r.SupplementaryInfo.assign(f.Join(f19, f.size()));
  r.EstimatedArrivalTime.assign(f16.time);
  const OtherItems items(other);
  r.PBN.assign(items.Get(OtherItems::kPbn));
  r.NavigationEquipment.assign(items.Get(OtherItems::kNav));
  r.EstimatedElapsedTime.assign(items.Get(OtherItems::kEet));
  r.SELCALCode.assign(items.Get(OtherItems::kSel));
  r.Register.assign(items.Get(OtherItems::kReg));
  r.PerformanceCategory.assign(items.Get(OtherItems::kPer));
  r.RerouteInformation.assign(items.Get(OtherItems::kRif));
  r.Remarks.assign(items.Get(OtherItems::kRmk));
  r.DateOfFlight.assign(items.DateOfFlight());
  r.MessageNumber.assign(f3.number);
  return {std::string(f3.type), std::move(r), {}};
}

// The fields DEP, DLA, CNL and CHG share: 7, 13 and 16.
struct Common {
  Field7 f7;
  AerodromeTime f13;
  AerodromeTime f16;
};

bool ReadCommon(const Fields& f, Checks& c, Common& out) {
  return Read7(f.At(1), c, out.f7) && Read13(f.At(2), c, out.f13) &&
         Read16(f.At(3), false, c, out.f16);
}

template <typename Record>
void FillExtras(const Field3& f3, std::string_view other, Record& r) {
  r.OtherInfo.assign(other);
  r.DateOfFlight.assign(OtherItems(other).DateOfFlight());
  r.MessageNumber.assign(f3.number);
  r.ReferenceData.assign(f3.reference);
}

MessageResult ReadDepDlaCnl(const Field3& f3, const Fields& f) {
  Checks c;
  Common m;
  if (!ReadCommon(f, c, m)) return Fail(f3.type, c);
  const std::string_view other = OtherText(f, 4, f.size());
  MessageResult out{std::string(f3.type), {}, {}};
  if (f3.type == "DEP") {
    domain::DEP r;
    r.Category.assign(f3.type);
    r.AircraftID.assign(m.f7.id);
    r.SSRModeAndCode.assign(m.f7.ssr);
    r.DepartureAirport.assign(m.f13.aerodrome);
    r.DepartureTime.assign(m.f13.time);
    r.Destination.assign(m.f16.aerodrome);
    r.EstimatedElapsedTime.assign(m.f16.time);
    r.AlternateAirport.assign(m.f16.rest);
    FillExtras(f3, other, r);
    out.data = std::move(r);
  } else if (f3.type == "DLA") {
    domain::DLA r;
    r.Category.assign(f3.type);
    r.AircraftID.assign(m.f7.id);
    r.SSRModeAndCode.assign(m.f7.ssr);
    r.DepartureAirport.assign(m.f13.aerodrome);
    r.NewDepartureTime.assign(m.f13.time);
    r.ArrivalAirport.assign(m.f16.aerodrome);
    r.ArrivalTime.assign(m.f16.time);
    FillExtras(f3, other, r);
    out.data = std::move(r);
  } else {
    domain::CNL r;
    r.Category.assign(f3.type);
    r.AircraftID.assign(m.f7.id);
    r.DepartureAirport.assign(m.f13.aerodrome);
    r.DestinationAirport.assign(m.f16.aerodrome);
    FillExtras(f3, other, r);
    out.data = std::move(r);
  }
  return out;
}

// A run that can only be field 17: an aerodrome directly followed by four
// digits.
bool LooksLike17(std::string_view s) {
  const auto [word, rest] = FirstWord(s);
  return word.size() == 8 && IsAerodrome(word.substr(0, 4)) &&
         Digits(word.substr(4), 4);
}

MessageResult ReadArr(const Field3& f3, const Fields& f) {
  Checks c;
  Field7 f7;
  AerodromeTime f13, f16;
  Field17 f17;
  // A diverted flight gives its planned destination (field 16) before the
  // aerodrome it landed at.
  const bool diverted = f.size() > 4 &&
                        IsAerodrome(FirstWord(f.At(3)).first.substr(0, 4)) &&
                        LooksLike17(f.At(4)) && !LooksLike17(f.At(3));
  const bool diverted_with_time =
      f.size() > 4 && LooksLike17(f.At(3)) && LooksLike17(f.At(4));
  const std::size_t at17 = diverted || diverted_with_time ? 4 : 3;
  if (!Read7(f.At(1), c, f7) || !Read13(f.At(2), c, f13) ||
      (at17 == 4 && !Read16(f.At(3), false, c, f16)) ||
      !Read17(f.At(at17), c, f17)) {
    return Fail(f3.type, c);
  }
  domain::ARR r;
  r.Category.assign(f3.type);
  r.AircraftID.assign(f7.id);
  r.SSRModeAndCode.assign(f7.ssr);
  r.DepartureAirport.assign(f13.aerodrome);
  r.DepartureTime.assign(f13.time);
  r.ArrivalAirport.assign(f17.aerodrome);
  r.ArrivalTime.assign(f17.time);
  FillExtras(f3, OtherText(f, at17 + 1, f.size()), r);
  r.PlannedDestination.assign(f16.aerodrome);
  r.ArrivalAerodromeName.assign(f17.name);
  return {std::string(f3.type), std::move(r), {}};
}

MessageResult ReadChg(const Field3& f3, const Fields& f) {
  Checks c;
  Common m;
  if (!ReadCommon(f, c, m)) return Fail(f3.type, c);
  const std::size_t first22 = FindRun(f, 4, IsAmendmentStart);
  if (first22 >= f.size()) {
    const std::string_view run = f.At(4);
    if (!run.empty() && IsDigit(run[0]) && run != "0") {
      c.Malformed(22, run, "amendment");
    } else {
      c.Missing(22, "amendment");
    }
    return Fail(f3.type, c);
  }
  domain::CHG r;
  r.Category.assign(f3.type);
  r.AircraftID.assign(m.f7.id);
  r.SSRModeAndCode.assign(m.f7.ssr);
  r.DepartureAirport.assign(m.f13.aerodrome);
  r.DepartureTime.assign(m.f13.time);
  r.DestinationAirport.assign(m.f16.aerodrome);
  const std::string_view other = OtherText(f, 4, first22);
  r.OtherInfo.assign(other);
  r.DateOfFlight.assign(OtherItems(other).DateOfFlight());
  for (std::size_t i = first22; i < f.size();) {
    const std::size_t next = FindRun(f, i + 1, IsAmendmentStart);
    const std::string_view a = f.Join(i, next);
    const std::size_t slash = a.find('/');
    const std::string_view value = TrimSpace(a.substr(slash + 1));
    if (value.empty()) {
      c.Malformed(22, a, "amendment");
      return Fail(f3.type, c);
    }
    r.Amendments.push_back(
        {std::string(a.substr(0, slash)), std::string(value)});
    i = next;
  }
  r.MessageNumber.assign(f3.number);
  r.ReferenceData.assign(f3.reference);
  return {std::string(f3.type), std::move(r), {}};
}

// The message's lines, each trimmed, joined by line feeds; blank lines go.
std::string NormalizeLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = TrimSpace(text.substr(pos, nl - pos));
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out.append(line);
    }
    pos = nl + 1;
  }
  return out;
}

// A sender that leaves out the hyphen before field 18 glues its first item
// to field 16 ("KLAX0455REG/GABCD"); that item then starts a run of its own.
void UngluedField18(Fields& f, std::size_t at16) {
  const std::string_view word = FirstWord(f.At(at16)).first;
  if (word.size() <= 4 || !IsAerodrome(word.substr(0, 4))) return;
  std::size_t cut = 4;
  if (word.size() > 8 && Digits(word.substr(4, 4), 4)) cut = 8;
  if (!OtherItems::StartsWithItem(word.substr(cut))) return;
  f.Split(at16, f.OffsetOf(word) + cut);
}

}  // namespace

MessageResult ReadMessage(std::string_view text) {
  const std::optional<Field3> f3 = ReadField3(text);
  if (!f3) return {{}, {}, "no ATS message found"};
  Fields fields(text);
  const std::string_view type = f3->type;
  if (type == "FPL") {
    UngluedField18(fields, 7);
    return ReadFpl(*f3, fields);
  }
  if (type == "DEP" || type == "DLA" || type == "CNL") {
    UngluedField18(fields, 3);
    return ReadDepDlaCnl(*f3, fields);
  }
  if (type == "ARR") return ReadArr(*f3, fields);
  if (type == "CHG") {
    UngluedField18(fields, 3);
    return ReadChg(*f3, fields);
  }
  std::string error = "no record for message type ";
  error.append(type);
  return {std::string(type), {}, std::move(error)};
}

}  // namespace icao

domain::ParsedMessage ParseIcao(std::string_view raw) {
  domain::ParsedMessage msg;
  msg.Content.assign(raw);
  const std::optional<icao::MessageSpan> span = icao::FindMessage(raw);
  const std::size_t heading_end =
      !span ? raw.size() : span->begin - (span->parenthesised ? 1 : 0);
  icao::Heading h = icao::ReadHeading(raw.substr(0, heading_end));
  msg.MessageID = std::move(h.message_id);
  msg.DateTime = std::move(h.date_time);
  msg.PriorityIndicator = std::move(h.priority);
  msg.PrimaryAddress = std::move(h.primary_address);
  msg.SecondaryAddresses = std::move(h.secondary_addresses);
  msg.Originator = std::move(h.originator);
  msg.OriginatorDateTime = std::move(h.originator_date_time);
  msg.ReceivedAt = core::Instant::Now();
  if (!span) {
    msg.ParsedAt = core::Instant::Now();
    msg.Comments = "no ATS message found";
    return msg;
  }
  const std::string text =
      icao::NormalizeLines(raw.substr(span->begin, span->end - span->begin));
  msg.Body.reserve(text.size() + 3);
  if (span->parenthesised) msg.Body += '(';
  msg.Body += text;
  if (span->parenthesised) msg.Body += ')';
  msg.Body += '\n';
  icao::MessageResult r = icao::ReadMessage(text);
  msg.Category = std::move(r.category);
  msg.ParsedAt = core::Instant::Now();
  if (!r.error.empty()) {
    msg.Comments = std::move(r.error);
    return msg;
  }
  msg.Parsed = true;
  msg.BodyData = std::move(r.data);
  msg.Uuid = core::NewUuidV4();
  return msg;
}

}  // namespace parsers
