#include "internal/parsers/adexp_mapper.h"

#include <array>
#include <bit>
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

// The items of field 18 in the order they are written, with their
// indicators: DOF (from EOBD) before REG and EET (from the EETFIR fields,
// marked kKeyCount) before SEL.
struct ItemKey {
  Key key;
  char indicator[4];  // not terminated when four letters long
  std::size_t size;
};
constexpr std::array<ItemKey, 23> kItems = {{
    {kSts, {'S', 'T', 'S'}, 3},         {kPbn, {'P', 'B', 'N'}, 3},
    {kNav, {'N', 'A', 'V'}, 3},         {kCom, {'C', 'O', 'M'}, 3},
    {kDat, {'D', 'A', 'T'}, 3},         {kSur, {'S', 'U', 'R'}, 3},
    {kDepz, {'D', 'E', 'P'}, 3},        {kDestz, {'D', 'E', 'S', 'T'}, 4},
    {kEobd, {'D', 'O', 'F'}, 3},        {kReg, {'R', 'E', 'G'}, 3},
    {kKeyCount, {'E', 'E', 'T'}, 3},    {kSel, {'S', 'E', 'L'}, 3},
    {kTypz, {'T', 'Y', 'P'}, 3},        {kArcaddr, {'C', 'O', 'D', 'E'}, 4},
    {kDle, {'D', 'L', 'E'}, 3},         {kOpr, {'O', 'P', 'R'}, 3},
    {kOrgnid, {'O', 'R', 'G', 'N'}, 4}, {kPer, {'P', 'E', 'R'}, 3},
    {kAltnz, {'A', 'L', 'T', 'N'}, 4},  {kRalt, {'R', 'A', 'L', 'T'}, 4},
    {kTalt, {'T', 'A', 'L', 'T'}, 4},   {kRif, {'R', 'I', 'F'}, 3},
    {kRmk, {'R', 'M', 'K'}, 3},
}};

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
  const std::size_t n = value.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (value[i] == '/') return false;
    if (value[i] == 'D' && i + 2 < n && value[i + 1] == 'O' &&
        value[i + 2] == 'F') {
      return false;
    }
  }
  return true;
}

std::string Dash(Key k) {
  std::string out = "-";
  out.append(kKeyNames[k]);
  return out;
}

}  // namespace

Mapper::Mapper(std::string_view message) {
  FieldsResult read = ReadFields(message, &top_);
  if (!read.error.empty()) {
    error_ = std::move(read.error);
    // The list an error names was left open, with no items: its fields
    // stand at the top level, as the title may.
    top_ = TopLevelValues();
    ReadTopLevel(read, top_);
  }
  // The views into the text stay valid: its storage moves with it.
  text_ = std::move(read.text);
  fields_ = std::move(read.fields);
}

bool Mapper::Need(Key k) {
  if (!V(k).empty()) return true;
  error_ = Dash(k) + " missing";
  return false;
}

bool Mapper::R7() {
  if (!Need(kArcid)) return false;
  std::string_view b7 = V(kArcid);
  if (!V(kSsrcode).empty()) {
    b7_.assign(b7);
    b7_ += '/';
    b7_.append(V(kSsrcode));
    b7 = b7_;
  }
  return Checked(icao::Read7(b7, c_, f7), "-ARCID -SSRCODE");
}

bool Mapper::R8(bool required) {
  if (V(kFltrul).empty() && V(kFlttyp).empty()) {
    return !required || Need(kFltrul);
  }
  b8_.assign(V(kFltrul));
  b8_.append(V(kFlttyp));
  return Checked(icao::Read8(b8_, c_), "-FLTRUL -FLTTYP");
}

bool Mapper::R9(bool required) {
  if (V(kArctyp).empty()) return !required || Need(kArctyp);
  if (!Need(kWktrc)) return false;
  b9_.assign(V(kNbarc));
  b9_.append(V(kArctyp));
  b9_ += '/';
  b9_.append(V(kWktrc));
  return Checked(icao::Read9(b9_, c_), "-NBARC -ARCTYP -WKTRC");
}

bool Mapper::R10() {
  if (V(kCeqpt).empty() && V(kSeqpt).empty()) return true;
  b10_.assign(V(kCeqpt));
  b10_ += '/';
  b10_.append(V(kSeqpt));
  return Checked(icao::Read10(b10_, c_), "-CEQPT -SEQPT");
}

bool Mapper::R13(bool time_required, Key time) {
  if (!Need(kAdep) || (time_required && !Need(time))) return false;
  b13_.assign(V(kAdep));
  b13_.append(V(time));
  return Checked(icao::Read13(b13_, c_, f13),
                 time == kEobt ? "-ADEP -EOBT" : "-ADEP -ATD");
}

bool Mapper::R15(bool required) {
  const std::string_view route = V(kRoute);
  const std::string_view speed = V(kSpeed).empty() ? V(kMach) : V(kSpeed);
  if (route.empty() && (speed.empty() || V(kRfl).empty())) {
    return !required || Need(kRoute);
  }
  // The first word as icao::FirstWord cuts it, without trimming the rest.
  std::size_t first = 0;
  while (first < route.size() && !icao::IsBlank(route[first])) ++first;
  if (icao::IsSpeedAndLevel(route.substr(0, first)) || speed.empty() ||
      V(kRfl).empty()) {
    b15_ = route;
  } else {
    b15_buffer_.assign(speed);
    b15_buffer_.append(V(kRfl));
    if (!route.empty()) {
      b15_buffer_ += ' ';
      b15_buffer_.append(route);
    }
    b15_ = b15_buffer_;
  }
  return Checked(icao::Read15(b15_, c_, f15), "-SPEED -RFL -ROUTE");
}

bool Mapper::R16(bool flight_plan, bool required) {
  if (V(kAdes).empty()) return !required || Need(kAdes);
  if (flight_plan && !Need(kTtleet)) return false;
  b16_.assign(V(kAdes));
  b16_.append(V(kTtleet));
  for (Key k : {kAltrnt1, kAltrnt2}) {
    if (V(k).empty()) continue;
    b16_ += ' ';
    b16_.append(V(k));
  }
  return Checked(icao::Read16(b16_, flight_plan, c_, f16),
                 "-ADES -TTLEET -ALTRNT1 -ALTRNT2");
}

bool Mapper::R17() {
  const bool named = V(kAdarr).empty() && !V(kAdarrz).empty();
  if (!named && !Need(kAdarr)) return false;
  if (!Need(kAta)) return false;
  b17_.assign(named ? std::string_view("ZZZZ") : V(kAdarr));
  b17_.append(V(kAta));
  if (named) {
    b17_ += ' ';
    b17_.append(V(kAdarrz));
  }
  return Checked(icao::Read17(b17_, c_, f17), "-ADARR -ATA");
}

bool Mapper::Other() {
  items_.reset();
  // The items given, a bit each in the order of kItems: the Keys from STS
  // to RMK stand in that order too, but for DOF and EET among them.
  static_assert(kItems[0].key == kSts && kItems[7].key == kDestz &&
                kItems[8].key == kEobd && kItems[9].key == kReg &&
                kItems[10].key == kKeyCount && kItems[11].key == kSel &&
                kItems[22].key == kRmk && kDestz - kSts == 7 &&
                kReg == kDestz + 1 && kSel == kReg + 1 && kRmk - kSel == 11);
  const std::uint64_t given = top_.given;
  const std::uint32_t order =
      static_cast<std::uint32_t>((given >> kSts) & 0xff) |
      static_cast<std::uint32_t>((given >> kEobd) & 1) << 8 |
      static_cast<std::uint32_t>((given >> kReg) & 1) << 9 |
      static_cast<std::uint32_t>(!top_.eet.empty()) << 10 |
      static_cast<std::uint32_t>((given >> kSel) & 0xfff) << 11;
  const auto value = [this](const ItemKey& item) {
    return item.key == kKeyCount ? std::string_view(top_.eet) : V(item.key);
  };
  // The size first, then the text written at that size in one allocation.
  std::size_t size = 0;
  bool plain = true;
  for (std::uint32_t o = order; o != 0; o &= o - 1) {
    const ItemKey& item = kItems[static_cast<std::size_t>(std::countr_zero(o))];
    const std::string_view v = value(item);
    size += item.size + v.size() + 2;
    plain = plain && ReadsAsItself(v);
  }
  other_.clear();
  if (size > 0) {
    other_.resize(size - 1);
    char* const begin = other_.data();
    char* out = begin;
    for (std::uint32_t o = order; o != 0; o &= o - 1) {
      const ItemKey& item =
          kItems[static_cast<std::size_t>(std::countr_zero(o))];
      const std::string_view v = value(item);
      if (out != begin) *out++ = ' ';
      // Four bytes always: the value comes after them.
      std::memcpy(out, item.indicator, 4);
      out += item.size;
      *out++ = '/';
      std::memcpy(out, v.data(), v.size());
      out += v.size();
    }
  }
  // Mostly each value reads back as itself, and reading other_ again
  // would only find what was just written.
  if (!plain) items_.emplace(other_);
  return (order & ~(std::uint32_t{1} << 8)) != 0;
}

std::string_view Mapper::Item(icao::OtherItems::Indicator i) const {
  if (items_) return items_->Get(i);
  if (i == icao::OtherItems::kEet) return top_.eet;
  if (i == icao::OtherItems::kDof) return V(kEobd);
  return V(kKeyOfItem[i]);
}

std::string_view Mapper::DateOfFlight() const {
  return items_ ? items_->DateOfFlight() : Dof();
}

void Mapper::Fill(domain::AdexpData& out) {
  out.Title.assign(V(kTitle));
  out.Ifplid.assign(V(kIfplid));
  out.FilingTime.assign(V(kFiltim));
  out.Eobd.assign(V(kEobd));
  out.Source.assign(V(kSrc));
  out.Text = std::move(text_);
  out.Fields = std::move(fields_);
}

bool Mapper::Checked(bool ok, std::string_view names) {
  if (ok) return true;
  error_.assign(names);
  error_ += ": ";
  error_ += c_.error();
  return false;
}

}  // namespace parsers::adexp
