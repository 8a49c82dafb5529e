#ifndef INTERNAL_PARSERS_ICAO_ITEMS_H_
#define INTERNAL_PARSERS_ICAO_ITEMS_H_

#include <array>
#include <cstddef>
#include <string_view>

namespace parsers::icao {

// The items of field 18 (other information), found only where an item can
// start: at the start of the text or after white space, an indicator and
// "/" ("REG/GABCD"); also glued to the digits of the value before it
// ("DOF/261220REG/GABCD") and "DOF" directly followed by its six digits
// ("DOF261220"). Everything after "RMK/" is the remark, whatever it
// holds, so no indicator inside a remark starts an item. Values are
// trimmed views into the text; an indicator given twice keeps its first
// value. Linear in the length of the text.
class OtherItems {
 public:
  enum Indicator {
    kSts,
    kPbn,
    kNav,
    kCom,
    kDat,
    kSur,
    kDep,
    kDest,
    kDof,
    kReg,
    kEet,
    kSel,
    kTyp,
    kCode,
    kDle,
    kOpr,
    kOrgn,
    kPer,
    kAltn,
    kRalt,
    kTalt,
    kRif,
    kRmk,
    kCount
  };

  explicit OtherItems(std::string_view text);

  // True when an item starts right at the start of `text`.
  static bool StartsWithItem(std::string_view text);

  std::string_view Get(Indicator i) const { return values_[i]; }
  // The date of flight when it is six digits (YYMMDD), else empty.
  std::string_view DateOfFlight() const;

 private:
  std::array<std::string_view, kCount> values_{};
};

}  // namespace parsers::icao

#endif  // INTERNAL_PARSERS_ICAO_ITEMS_H_
