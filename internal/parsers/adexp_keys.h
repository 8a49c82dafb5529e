#ifndef INTERNAL_PARSERS_ADEXP_KEYS_H_
#define INTERNAL_PARSERS_ADEXP_KEYS_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Internal to the parsers folder: the basic fields of an ADEXP message
// that the mapping onto the ICAO fields reads, known to the field reader
// too, so that it hands each one over as it meets it.
namespace parsers::adexp {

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

static_assert(kKeyCount <= 64, "TopLevelValues::given holds a bit per Key");

// The keyword of each Key, without its hyphen.
inline constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "TITLE",  "ARCID",  "SSRCODE", "FLTRUL", "FLTTYP",  "NBARC",   "ARCTYP",
    "WKTRC",  "CEQPT",  "SEQPT",   "ADEP",   "EOBT",    "EOBD",    "SPEED",
    "MACH",   "RFL",    "ROUTE",   "ADES",   "TTLEET",  "ALTRNT1", "ALTRNT2",
    "ADARR",  "ADARRZ", "ATA",     "ATD",    "IFPLID",  "FILTIM",  "SRC",
    "STS",    "PBN",    "NAV",     "COM",    "DAT",     "SUR",     "DEPZ",
    "DESTZ",  "REG",    "SEL",     "TYPZ",   "ARCADDR", "DLE",     "OPR",
    "ORGNID", "PER",    "ALTNZ",   "RALT",   "TALT",    "RIF",     "RMK"};

// The top-level basic fields (in no list or structured field) of one
// message that the mapping reads: the first value of each Key, and the
// values of every EETFIR field joined as field 18's EET writes them.
// Views point into the text the fields were read from.
struct TopLevelValues {
  std::array<std::string_view, kKeyCount> first{};
  std::string eet;
  // Bit k set when first[k] is not empty.
  std::uint64_t given = 0;

  // Takes `value` for `k` unless an earlier one is kept.
  void Take(Key k, std::string_view value) {
    if (!first[k].empty()) return;
    first[k] = value;
    if (!value.empty()) given |= std::uint64_t{1} << k;
  }

  // Takes one more EETFIR value: its blanks dropped, after a blank when
  // one came before.
  [[gnu::noinline]] void AddEet(std::string_view value) {
    if (!eet.empty()) eet += ' ';
    for (char ch : value) {
      if (ch != ' ') eet += ch;
    }
  }
};

}  // namespace parsers::adexp

#endif  // INTERNAL_PARSERS_ADEXP_KEYS_H_
