#ifndef INTERNAL_PARSERS_ADEXP_MAPPER_H_
#define INTERNAL_PARSERS_ADEXP_MAPPER_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/adexp.h"
#include "internal/parsers/adexp_fields.h"
#include "internal/parsers/adexp_keys.h"
#include "internal/parsers/icao_fields.h"
#include "internal/parsers/icao_items.h"

// Internal to the parsers folder: the basic fields of one ADEXP message,
// looked up by name and put together as the ICAO fields they stand for,
// through the same field checks (icao_fields.h).
namespace parsers::adexp {

// The basic fields of one message, by Key. Each R* step builds one ICAO
// field from its ADEXP fields and checks it: true when it is well formed
// (or absent and not required), else false with error() naming the
// fields, as "-ADES missing" or "-ADEP -EOBT: field 13: ...". Not
// thread-safe; the views it hands out point into the message text it holds.
class Mapper {
 public:
  // Reads the fields of `message` (ReadFields); the first of each
  // top-level basic field counts, and the EETFIR fields join into field
  // 18's EET. When the fields cannot be read, error() says why, and the
  // basic fields are those read before the error, the ones in the list it
  // names included.
  explicit Mapper(std::string_view message);

  std::string_view V(Key k) const { return top_.first[k]; }
  // EOBD when it is a date (YYMMDD), as field 18 DOF is read.
  std::string_view Dof() const {
    return icao::Digits(V(kEobd), 6) ? V(kEobd) : std::string_view();
  }
  std::string& error() { return error_; }

  // True when field `k` is given, else false with "-K missing".
  bool Need(Key k);

  // Field 7 from ARCID and SSRCODE.
  bool R7();
  bool R8(bool required);
  bool R9(bool required);
  bool R10();
  // Field 13 from ADEP and `time`, EOBT unless told otherwise.
  bool R13(bool time_required, Key time = kEobt);
  // Field 15: ROUTE when it starts with the speed and level, else SPEED
  // (or MACH) and RFL before it.
  bool R15(bool required);
  bool R16(bool flight_plan, bool required);
  // Field 17 from ADARR (ZZZZ with ADARRZ as the name) and ATA.
  bool R17();

  // Field 18 as its ICAO form writes it, EOBD as its DOF, in other_. True
  // when it holds an item other than DOF.
  bool Other();
  // After Other(), and while other_ is unchanged: item `i` of field 18 and
  // its date of flight, as icao::OtherItems reads them from other_.
  std::string_view Item(icao::OtherItems::Indicator i) const;
  std::string_view DateOfFlight() const;

  // Moves the fields and the IFPS data into `out`. The views into the text
  // stay valid: its storage moves with it (see ReadFields).
  void Fill(domain::AdexpData& out);

  icao::Field7 f7;
  icao::AerodromeTime f13, f16;
  icao::Field15 f15;
  icao::Field17 f17;
  std::string b8_, b9_, b10_, b16_;
  std::string_view b15_;  // ROUTE itself when it holds field 15 whole
  std::string other_;

 private:
  bool Checked(bool ok, std::string_view names);

  std::string text_;
  std::vector<domain::AdexpField> fields_;
  TopLevelValues top_;
  std::string b7_, b13_, b15_buffer_, b17_;
  // Set by Other() when a value of an item could read as more than that
  // item (it holds "/" or "DOF", or ends in white space).
  std::optional<icao::OtherItems> items_;
  icao::Checks c_;
  std::string error_;
};

}  // namespace parsers::adexp

#endif  // INTERNAL_PARSERS_ADEXP_MAPPER_H_
