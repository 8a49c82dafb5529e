#include "internal/parsers/icao_items.h"

#include <cstdint>

#include "internal/parsers/icao_fields.h"
#include "internal/parsers/whitespace.h"

namespace parsers::icao {
namespace {

constexpr std::array<std::string_view, OtherItems::kCount> kNames = {
    "STS",  "PBN", "NAV",  "COM",  "DAT",  "SUR",  "DEP", "DEST",
    "DOF",  "REG", "EET",  "SEL",  "TYP",  "CODE", "DLE", "OPR",
    "ORGN", "PER", "ALTN", "RALT", "TALT", "RIF",  "RMK"};

// An indicator of three or four letters as one number, so that looking it
// up is a compare of numbers.
constexpr uint32_t Pack(std::string_view word) {
  uint32_t packed = 0;
  for (char c : word) packed = packed << 8 | static_cast<unsigned char>(c);
  return packed;
}

// The indicators by a hash of their packed names: one look finds the only
// name a word can be.
constexpr uint32_t kHashFactor = 0xab15cd2d;
constexpr std::size_t kSlotBits = 5;

constexpr std::size_t SlotOf(uint32_t packed) {
  return static_cast<uint32_t>(packed * kHashFactor) >> (32 - kSlotBits);
}

struct Slot {
  uint32_t packed = 0;  // 0: no indicator (a name starts with a letter)
  int indicator = -1;
};

constexpr std::array<Slot, std::size_t{1} << kSlotBits> kSlots = [] {
  std::array<Slot, std::size_t{1} << kSlotBits> slots{};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    slots[SlotOf(Pack(kNames[i]))] = {Pack(kNames[i]), static_cast<int>(i)};
  }
  return slots;
}();

// Every name has a slot of its own; another name calls for another factor.
static_assert([] {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kSlots[SlotOf(Pack(kNames[i]))].indicator != static_cast<int>(i)) {
      return false;
    }
  }
  return true;
}());

// The white space an item may follow.
bool IsSeparator(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct Start {
  int indicator = -1;
  std::size_t value = 0;  // offset of the value
};

// The item that starts at `pos`, if one does.
Start ItemAt(std::string_view text, std::size_t pos) {
  const std::string_view rest = text.substr(pos);
  if (rest.size() < 4) return {};
  const char c = rest[0];
  if (c < 'A' || c > 'Z') return {};
  // Indicators have three or four letters; only then is a name looked up.
  const std::size_t len = rest[3] == '/'                      ? 3
                          : rest.size() > 4 && rest[4] == '/' ? 4
                                                              : 0;
  if (len > 0) {
    const uint32_t word = Pack(rest.substr(0, len));
    if (const Slot& slot = kSlots[SlotOf(word)]; slot.packed == word) {
      return {slot.indicator, pos + len + 1};
    }
  }
  if (rest.substr(0, 3) == "DOF" && rest.size() >= 9) {
    bool digits = true;
    for (std::size_t i = 3; i < 9; ++i) digits = digits && IsDigit(rest[i]);
    if (digits && (rest.size() == 9 || !IsDigit(rest[9]))) {
      return {OtherItems::kDof, pos + 3};
    }
  }
  return {};
}

}  // namespace

OtherItems::OtherItems(std::string_view text) {
  int current = -1;
  std::size_t value_begin = 0;
  const auto close = [&](std::size_t end) {
    if (current >= 0 && values_[current].empty()) {
      values_[current] = Trim(text.substr(value_begin, end - value_begin));
    }
  };
  const char* const d = text.data();
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    // An item starts with a capital, so that byte is looked at first: most
    // bytes are no item's start, whatever comes before them.
    if (!IsUpper(d[pos])) continue;
    const bool boundary = pos == 0 || IsSeparator(d[pos - 1]) ||
                          (current >= 0 && IsDigit(d[pos - 1]));
    if (!boundary) continue;
    const Start s = ItemAt(text, pos);
    if (s.indicator < 0) continue;
    close(pos);
    current = s.indicator;
    value_begin = s.value;
    if (current == kRmk) break;
    pos = s.value - 1;
  }
  close(text.size());
}

bool OtherItems::StartsWithItem(std::string_view text) {
  return ItemAt(text, 0).indicator >= 0;
}

std::string_view OtherItems::DateOfFlight() const {
  const std::string_view dof = values_[kDof];
  if (dof.size() != 6) return {};
  for (char c : dof) {
    if (!IsDigit(c)) return {};
  }
  return dof;
}

}  // namespace parsers::icao
