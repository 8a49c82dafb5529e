#include "internal/parsers/adexp_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/domain/adexp.h"
#include "internal/parsers/adexp_fields.h"
#include "internal/parsers/adexp_mapper.h"
#include "internal/parsers/icao_fields.h"
#include "internal/parsers/icao_items.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace parsers::adexp {
namespace {

icao::MessageResult Failed(std::string category, Mapper& m) {
  return {std::move(category), {}, std::move(m.error())};
}

// The record of type Record in `body`, every field at its zero value: the
// one held is cleared in place, so that its strings keep their buffers.
template <typename Record>
Record& Reuse(domain::BodyRecord& body) {
  if (Record* r = std::get_if<Record>(&body)) {
    *r = Record();
    return *r;
  }
  return body.emplace<Record>();
}

// Each reader below builds the record it read in `body`, and leaves `body`
// as it was when the message is not read.

icao::MessageResult ReadFpl(Mapper& m, domain::BodyRecord& body) {
  if (!m.R7() || !m.R8(true) || !m.R9(true) || !m.R10() || !m.R13(true) ||
      !m.R15(true) || !m.R16(true, true)) {
    return Failed("FPL", m);
  }
  m.Other();
  domain::FPL& r = Reuse<domain::FPL>(body);
  r.Category = "FPL";
  r.FlightNumber.assign(m.f7.id);
  // The parts of the fields are not needed past the record: moved, not
  // copied.
  r.AircraftID = std::move(m.b9_);
  r.SSRModeAndCode = std::move(m.b10_);
  r.FlightRulesAndType = std::move(m.b8_);
  r.CruisingSpeedAndLevel.assign(m.f15.speed_and_level);
  r.DepartureAirport.assign(m.f13.aerodrome);
  r.DepartureTime.assign(m.f13.time);
  r.Route.assign(m.f15.route);
  r.DestinationAndTotalTime.assign(m.f16.aerodrome);
  r.DestinationAndTotalTime.append(m.f16.time);
  r.AlternateAirport.assign(m.f16.rest);
  r.EstimatedArrivalTime.assign(m.f16.time);
  using Items = icao::OtherItems;
  r.PBN.assign(m.Item(Items::kPbn));
  r.NavigationEquipment.assign(m.Item(Items::kNav));
  r.EstimatedElapsedTime.assign(m.Item(Items::kEet));
  r.SELCALCode.assign(m.Item(Items::kSel));
  r.Register.assign(m.Item(Items::kReg));
  r.PerformanceCategory.assign(m.Item(Items::kPer));
  r.RerouteInformation.assign(m.Item(Items::kRif));
  r.Remarks.assign(m.Item(Items::kRmk));
  r.DateOfFlight.assign(m.DateOfFlight());
  r.OtherInfo = std::move(m.other_);
  m.Fill(r.Adexp);
  return {"FPL", {}, {}};
}

icao::MessageResult ReadChg(Mapper& m, domain::BodyRecord& body) {
  if (!m.R7() || !m.R13(false) || !m.R16(false, true) || !m.R8(false) ||
      !m.R9(false) || !m.R10() || !m.R15(false)) {
    return Failed("CHG", m);
  }
  domain::CHG& r = Reuse<domain::CHG>(body);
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
  return {"CHG", {}, {}};
}

icao::MessageResult ReadDla(Mapper& m, domain::BodyRecord& body) {
  if (!m.R7() || !m.R13(true) || !m.R16(false, true)) return Failed("DLA", m);
  m.Other();
  domain::DLA& r = Reuse<domain::DLA>(body);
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
  return {"DLA", {}, {}};
}

icao::MessageResult ReadCnl(Mapper& m, domain::BodyRecord& body) {
  if (!m.R7() || !m.R13(false) || !m.R16(false, true)) return Failed("CNL", m);
  m.Other();
  domain::CNL& r = Reuse<domain::CNL>(body);
  r.Category = "CNL";
  r.AircraftID.assign(m.f7.id);
  r.DepartureAirport.assign(m.f13.aerodrome);
  r.DestinationAirport.assign(m.f16.aerodrome);
  r.DateOfFlight.assign(m.Dof());
  r.OtherInfo = std::move(m.other_);
  m.Fill(r.Adexp);
  return {"CNL", {}, {}};
}

icao::MessageResult ReadDep(Mapper& m, domain::BodyRecord& body) {
  const Key time = m.V(kAtd).empty() ? kEobt : kAtd;
  if (!m.R7() || !m.R13(false, time) || !m.R16(false, true)) {
    return Failed("DEP", m);
  }
  m.Other();
  domain::DEP& r = Reuse<domain::DEP>(body);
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
  return {"DEP", {}, {}};
}

icao::MessageResult ReadArr(Mapper& m, domain::BodyRecord& body) {
  if (!m.R7() || !m.R13(false) || !m.R16(false, false) || !m.R17()) {
    return Failed("ARR", m);
  }
  m.Other();
  domain::ARR& r = Reuse<domain::ARR>(body);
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
  return {"ARR", {}, {}};
}

bool IsTitleStart(std::string_view raw, std::size_t i) {
  constexpr std::string_view kTitle = "-TITLE";
  if (raw.substr(i, kTitle.size()) != kTitle) return false;
  std::size_t j = i + kTitle.size();
  if (j >= raw.size() || (raw[j] != ' ' && raw[j] != '\t')) return false;
  while (j < raw.size() && (raw[j] == ' ' || raw[j] == '\t')) ++j;
  return j < raw.size() && icao::IsUpper(raw[j]);
}

bool Printable(char c) {
  return static_cast<unsigned char>(c) > ' ' &&
         static_cast<unsigned char>(c) < 0x7f;
}

bool Space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr char kEtx = '\x03';

// A bit for each line feed and ETX among the `size` (at most 64) bytes at
// `p`, the first byte lowest.
std::uint64_t LineFeedsOrEtx(const char* p, std::size_t size) {
  std::uint64_t bits = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8(kEtx)))));
    bits |= std::uint64_t{mask} << i;
  }
#endif
  for (; i < size; ++i) {
    if (p[i] == '\n' || p[i] == kEtx) bits |= std::uint64_t{1} << i;
  }
  return bits;
}

// icao::OpenEnd(raw, from), the lines looked at 64 bytes at a time, and in
// `first_odd` the first line feed met before the end whose neighbours are
// not both printable ASCII bytes (npos when none is).
std::size_t OpenEndOfLines(std::string_view raw, std::size_t from,
                           std::size_t& first_odd) {
  first_odd = std::string_view::npos;
  const char* const d = raw.data();
  const std::size_t n = raw.size();
  for (std::size_t base = from; base < n; base += 64) {
    for (std::uint64_t m =
             LineFeedsOrEtx(d + base, std::min<std::size_t>(64, n - base));
         m != 0; m &= m - 1) {
      const std::size_t at =
          base + static_cast<std::size_t>(std::countr_zero(m));
      // An ETX ends the text, and a line after it does not count.
      if (d[at] == kEtx) return at;
      if (first_odd == std::string_view::npos &&
          !(at > from && Printable(d[at - 1]) && at + 1 < n &&
            Printable(d[at + 1]))) {
        first_odd = at;
      }
      std::size_t i = at + 1;
      while (i < n && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r')) ++i;
      if (raw.substr(i, 4) == "NNNN") return at + 1;
    }
  }
  return n;
}

}  // namespace

std::optional<icao::MessageSpan> FindMessage(std::string_view raw,
                                             bool* plain_lines) {
  if (plain_lines != nullptr) *plain_lines = false;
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
      std::size_t first_odd;
      const std::size_t end = OpenEndOfLines(raw, at, first_odd);
      if (plain_lines != nullptr) {
        // The text trimmed as AppendNormalizedLines trims it, starting at
        // the hyphen.
        std::size_t last = end;
        while (last > at && Space(raw[last - 1])) --last;
        *plain_lines =
            Printable(raw[last - 1]) &&
            (first_odd == std::string_view::npos || first_odd >= last);
      }
      return icao::MessageSpan{at, end, false};
    }
  }
  return std::nullopt;
}

bool IcaoMessageIn(std::string_view heading) {
  // An ICAO-form message starts after "(" or has a hyphen or an en dash
  // after its type: a heading without any of the three holds none.
  const char* const d = heading.data();
  const std::size_t n = heading.size();
  std::size_t i = 0;
  bool marks = false;
#if defined(__SSE2__)
  for (; !marks && i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    marks = _mm_movemask_epi8(_mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('(')),
                             _mm_cmpeq_epi8(v, _mm_set1_epi8('-'))),
                _mm_cmpeq_epi8(v, _mm_set1_epi8('\xe2')))) != 0;
  }
#endif
  for (; !marks && i < n; ++i) {
    marks = d[i] == '(' || d[i] == '-' || d[i] == '\xe2';
  }
  return marks && icao::FindMessage(heading).has_value();
}

void AppendNormalizedLines(std::string_view text, std::string& out,
                           bool plain_lines) {
  // Trimming leaves a line alone when its ends are printable ASCII. The
  // blanks and line breaks around the whole text only go, as the blank
  // lines and the ends of the first and last line they make.
  std::string_view t = text;
  while (!t.empty() && Space(t.front())) t.remove_prefix(1);
  while (!t.empty() && Space(t.back())) t.remove_suffix(1);
  bool as_is = plain_lines ||
               (!t.empty() && Printable(t.front()) && Printable(t.back()));
  for (std::size_t nl = plain_lines ? std::string_view::npos : t.find('\n');
       as_is && nl != std::string_view::npos; nl = t.find('\n', nl + 1)) {
    // Neither end of `t` is a line feed: both neighbours exist.
    as_is = Printable(t[nl - 1]) && Printable(t[nl + 1]);
  }
  if (as_is) {
    out.append(t);
  } else {
    icao::AppendNormalizedLines(text, out);
  }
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
  icao::MessageResult r;
  icao::MessageResult read = ReadMessageInto(text, r.data);
  r.category = std::move(read.category);
  r.error = std::move(read.error);
  return r;
}

icao::MessageResult ReadMessageInto(std::string_view text,
                                    domain::BodyRecord& body) {
  Mapper m(text);
  const std::string_view title = m.V(kTitle);
  std::string category = CategoryOf(title);
  if (!m.error().empty()) return Failed(std::move(category), m);
  if (category == "FPL") return ReadFpl(m, body);
  if (category == "CHG") return ReadChg(m, body);
  if (category == "DLA") return ReadDla(m, body);
  if (category == "CNL") return ReadCnl(m, body);
  if (category == "DEP") return ReadDep(m, body);
  if (category == "ARR") return ReadArr(m, body);
  if (title == "ACK" || title == "MAN" || title == "REJ") {
    domain::AdexpReply& r = Reuse<domain::AdexpReply>(body);
    r.Category = category;
    m.Fill(r.Adexp);
    return {std::move(category), {}, {}};
  }
  std::string error = "no record for ADEXP title ";
  error.append(title);
  return {std::move(category), {}, std::move(error)};
}

}  // namespace parsers::adexp
