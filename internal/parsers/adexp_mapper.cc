#include "internal/parsers/adexp_mapper.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/domain/adexp.h"
#include "internal/parsers/adexp_fields.h"
#include "internal/parsers/icao_fields.h"

namespace parsers::adexp {
namespace {

using domain::AdexpField;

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

}  // namespace

Mapper::Mapper(FieldsResult& read)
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

bool Mapper::Need(Key k) {
  if (!v_[k].empty()) return true;
  error_ = Dash(k) + " missing";
  return false;
}

bool Mapper::R7() {
  if (!Need(kArcid)) return false;
  b7_.assign(v_[kArcid]);
  if (!v_[kSsrcode].empty()) {
    b7_ += '/';
    b7_.append(v_[kSsrcode]);
  }
  return Checked(icao::Read7(b7_, c_, f7), "-ARCID -SSRCODE");
}

bool Mapper::R8(bool required) {
  if (v_[kFltrul].empty() && v_[kFlttyp].empty()) {
    return !required || Need(kFltrul);
  }
  b8_.assign(v_[kFltrul]);
  b8_.append(v_[kFlttyp]);
  return Checked(icao::Read8(b8_, c_), "-FLTRUL -FLTTYP");
}

bool Mapper::R9(bool required) {
  if (v_[kArctyp].empty()) return !required || Need(kArctyp);
  if (!Need(kWktrc)) return false;
  b9_.assign(v_[kNbarc]);
  b9_.append(v_[kArctyp]);
  b9_ += '/';
  b9_.append(v_[kWktrc]);
  return Checked(icao::Read9(b9_, c_), "-NBARC -ARCTYP -WKTRC");
}

bool Mapper::R10() {
  if (v_[kCeqpt].empty() && v_[kSeqpt].empty()) return true;
  b10_.assign(v_[kCeqpt]);
  b10_ += '/';
  b10_.append(v_[kSeqpt]);
  return Checked(icao::Read10(b10_, c_), "-CEQPT -SEQPT");
}

bool Mapper::R13(bool time_required, Key time) {
  if (!Need(kAdep) || (time_required && !Need(time))) return false;
  b13_.assign(v_[kAdep]);
  b13_.append(v_[time]);
  return Checked(icao::Read13(b13_, c_, f13),
                 time == kEobt ? "-ADEP -EOBT" : "-ADEP -ATD");
}

bool Mapper::R15(bool required) {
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

bool Mapper::R16(bool flight_plan, bool required) {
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

bool Mapper::R17() {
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

bool Mapper::Other() {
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

void Mapper::Fill(domain::AdexpData& out) {
  out.Title.assign(v_[kTitle]);
  out.Ifplid.assign(v_[kIfplid]);
  out.FilingTime.assign(v_[kFiltim]);
  out.Eobd.assign(v_[kEobd]);
  out.Source.assign(v_[kSrc]);
  out.Text = std::move(text_);
  out.Fields = std::move(fields_);
}

void Mapper::AddEet(std::string_view value) {
  if (!eet_.empty()) eet_ += ' ';
  for (char ch : value) {
    if (ch != ' ') eet_ += ch;
  }
}

bool Mapper::Checked(bool ok, std::string_view names) {
  if (ok) return true;
  error_.assign(names);
  error_ += ": ";
  error_ += c_.error();
  return false;
}

}  // namespace parsers::adexp
