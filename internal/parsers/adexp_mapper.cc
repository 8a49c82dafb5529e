#include "internal/parsers/adexp_mapper.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
struct ItemKey {
  Key key;
  std::string_view indicator;
};
constexpr std::array<ItemKey, 21> kItems = {{
    {kSts, "STS"},    {kPbn, "PBN"},   {kNav, "NAV"},     {kCom, "COM"},
    {kDat, "DAT"},    {kSur, "SUR"},   {kDepz, "DEP"},    {kDestz, "DEST"},
    {kReg, "REG"},    {kSel, "SEL"},   {kTypz, "TYP"},    {kArcaddr, "CODE"},
    {kDle, "DLE"},    {kOpr, "OPR"},   {kOrgnid, "ORGN"}, {kPer, "PER"},
    {kAltnz, "ALTN"}, {kRalt, "RALT"}, {kTalt, "TALT"},   {kRif, "RIF"},
    {kRmk, "RMK"},
}};

// The Keys by their packed names, in a table of open addressing: one
// multiplication and mostly one compare per keyword.
struct Slot {
  std::uint64_t word = 0;
  Key key = kKeyCount;
};
constexpr std::size_t kSlots = 128;

constexpr std::size_t SlotOf(std::uint64_t word) {
  return static_cast<std::size_t>((word * 0x9e3779b97f4a7c15) >> 57);
}

constexpr std::array<Slot, kSlots> kByWord = [] {
  std::array<Slot, kSlots> t{};
  for (std::size_t k = 0; k < kKeyCount; ++k) {
    const std::uint64_t word = Packed(kNames[k]);
    std::size_t s = SlotOf(word);
    while (t[s].word != 0) s = (s + 1) % kSlots;
    t[s] = {word, static_cast<Key>(k)};
  }
  return t;
}();

// The Key of the keyword packed as `word`, else kKeyCount.
Key KeyOf(std::uint64_t word) {
  for (std::size_t s = SlotOf(word); kByWord[s].word != 0;
       s = (s + 1) % kSlots) {
    if (kByWord[s].word == word) return kByWord[s].key;
  }
  return kKeyCount;
}

// The Key each field 18 item comes from; kKeyCount for DOF and EET, which
// come from EOBD and the EETFIR fields.
constexpr std::array<Key, icao::OtherItems::kCount> kKeyOfItem = {
    kSts,      kPbn, kNav,      kCom,  kDat,  kSur,     kDepz, kDestz,
    kKeyCount, kReg, kKeyCount, kSel,  kTypz, kArcaddr, kDle,  kOpr,
    kOrgnid,   kPer, kAltnz,    kRalt, kTalt, kRif,     kRmk};

// True when `value`, written as an item of field 18, reads back as itself
// and nothing more: no "/" or "DOF" in it that could start another item,
// and no white space at its ends for the reading to trim.
bool ReadsAsItself(std::string_view value) {
  const auto inner = [](char c) {
    return static_cast<unsigned char>(c) > ' ' &&
           static_cast<unsigned char>(c) < 0x80;
  };
  if (!inner(value.front()) || !inner(value.back())) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '/') return false;
    if (value[i] == 'D' && value.substr(i + 1, 2) == "OF") return false;
  }
  return true;
}

std::string Dash(Key k) {
  std::string out = "-";
  out.append(kNames[k]);
  return out;
}

}  // namespace

Mapper::Mapper(std::string_view message) {
  FieldsResult read = ReadFields(message, this);
  // The views into the text stay valid: its storage moves with it.
  text_ = std::move(read.text);
  fields_ = std::move(read.fields);
  if (read.error.empty()) return;
  error_ = std::move(read.error);
  // The list an error names was left open, with no items: its fields
  // stand at the top level, as the title may.
  v_ = {};
  eet_.clear();
  const std::string_view text = text_;
  for (std::size_t i = 0; i < fields_.size(); i += 1 + fields_[i].size) {
    const AdexpField& f = fields_[i];
    if (f.kind != AdexpField::Kind::kBasic) continue;
    Basic(PackedAt(text, f.key_begin, f.key_size),
          text.substr(f.value_begin, f.value_size));
  }
}

void Mapper::Basic(std::uint64_t word, std::string_view value) {
  if (word == Word("EETFIR")) {
    AddEet(value);
    return;
  }
  const Key k = KeyOf(word);
  if (k != kKeyCount && v_[k].empty()) v_[k] = value;
}

bool Mapper::Need(Key k) {
  if (!v_[k].empty()) return true;
  error_ = Dash(k) + " missing";
  return false;
}

bool Mapper::R7() {
  if (!Need(kArcid)) return false;
  std::string_view b7 = v_[kArcid];
  if (!v_[kSsrcode].empty()) {
    b7_.assign(b7);
    b7_ += '/';
    b7_.append(v_[kSsrcode]);
    b7 = b7_;
  }
  return Checked(icao::Read7(b7, c_, f7), "-ARCID -SSRCODE");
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
  // The first word as icao::FirstWord cuts it, without trimming the rest.
  std::size_t first = 0;
  while (first < route.size() && !icao::IsBlank(route[first])) ++first;
  if (icao::IsSpeedAndLevel(route.substr(0, first)) || speed.empty() ||
      v_[kRfl].empty()) {
    b15_ = route;
  } else {
    b15_buffer_.assign(speed);
    b15_buffer_.append(v_[kRfl]);
    if (!route.empty()) {
      b15_buffer_ += ' ';
      b15_buffer_.append(route);
    }
    b15_ = b15_buffer_;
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
  items_.reset();
  // The items first, then the text at its final size in one allocation.
  // The parts are left uninitialised: only those counted are read.
  struct Part {
    const char* indicator;
    const char* value;
    std::size_t indicator_size;
    std::size_t value_size;
  };
  Part parts[kItems.size() + 2];
  std::size_t count = 0;
  std::size_t size = 0;
  bool items = false;
  bool plain = true;
  const auto add = [&](std::string_view indicator, std::string_view value) {
    if (value.empty()) return;
    plain = plain && ReadsAsItself(value);
    parts[count++] = {indicator.data(), value.data(), indicator.size(),
                      value.size()};
    size += indicator.size() + value.size() + 2;
  };
  for (const ItemKey& item : kItems) {
    if (item.key == kReg) add("DOF", v_[kEobd]);
    if (item.key == kSel && !eet_.empty()) {
      add("EET", eet_);
      items = true;
    }
    items = items || !v_[item.key].empty();
    add(item.indicator, v_[item.key]);
  }
  other_.clear();
  if (count > 0) {
    other_.resize(size - 1);
    char* out = other_.data();
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) *out++ = ' ';
      std::memcpy(out, parts[i].indicator, parts[i].indicator_size);
      out += parts[i].indicator_size;
      *out++ = '/';
      std::memcpy(out, parts[i].value, parts[i].value_size);
      out += parts[i].value_size;
    }
  }
  // Mostly each value reads back as itself, and reading other_ again
  // would only find what was just written.
  if (!plain) items_.emplace(other_);
  return items;
}

std::string_view Mapper::Item(icao::OtherItems::Indicator i) const {
  if (items_) return items_->Get(i);
  if (i == icao::OtherItems::kEet) return eet_;
  if (i == icao::OtherItems::kDof) return v_[kEobd];
  return v_[kKeyOfItem[i]];
}

std::string_view Mapper::DateOfFlight() const {
  return items_ ? items_->DateOfFlight() : Dof();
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
