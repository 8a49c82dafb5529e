#ifndef INTERNAL_PARSERS_ADEXP_FIELDS_H_
#define INTERNAL_PARSERS_ADEXP_FIELDS_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/adexp.h"
#include "internal/parsers/adexp_keys.h"

namespace parsers::adexp {

// The fields of one ADEXP message, or why they could not be read.
struct FieldsResult {
  std::string text;  // the message, line breaks as blanks; fields point here
  std::vector<domain::AdexpField> fields;  // pre-order, see AdexpField
  std::string error;                       // empty on success
};

// A keyword of at most eight bytes as one number, its first byte in the
// lowest bits; 0 for an empty or a longer keyword. Keywords compare as
// numbers and a switch over known ones needs no string compare.
constexpr std::uint64_t Packed(std::string_view k) {
  if (k.empty() || k.size() > 8) return 0;
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < k.size(); ++i) {
    w |= std::uint64_t{static_cast<unsigned char>(k[i])} << (8 * i);
  }
  return w;
}

// Packed at compile time, for the keywords compared with.
consteval std::uint64_t Word(std::string_view k) { return Packed(k); }

// Packed(text.substr(begin, size)), with one load where eight bytes from
// `begin` lie inside `text`.
inline std::uint64_t PackedAt(std::string_view text, std::size_t begin,
                              std::size_t size) {
  if (std::endian::native != std::endian::little || size == 0 || size > 8 ||
      text.size() - begin < 8) {
    return Packed(text.substr(begin, size));
  }
  std::uint64_t w;
  std::memcpy(&w, text.data() + begin, 8);
  return size == 8 ? w : w & ((std::uint64_t{1} << (8 * size)) - 1);
}

// Reads the fields of `text`, an ADEXP message from its first keyword on.
// A keyword is a hyphen at the start of the text or after white space,
// followed by a capital and more capitals or digits; its value is the text
// up to the next keyword, trimmed, line breaks read as blanks. The text is
// held on the heap, so that moving it keeps views into it valid. Fields may
// come in any order. A keyword with no value that is a known structured
// field (REFDATA, MSGREF, SENDER, RECVR, ORIGIN, PT, ESTDATA, COORDATA)
// takes the fields that follow as long as they are among its sub-fields;
// any other keyword without a value is a basic field with an empty value.
// "-BEGIN NAME" opens a list that the matching "-END NAME" closes; the
// items between are fields of any kind. Unknown keywords are kept as they
// are. Errors, the first found: "-END RTEPTS without BEGIN", "-BEGIN
// RTEPTS without END", "-END ADDR does not close -BEGIN RTEPTS", "-BEGIN
// without a list name", "-BEGIN X nested too deep" (lists nest up to 16
// deep). On an error `fields` holds what was read before it, the list
// that the error names left with no items (size 0). Linear in the length
// of `text`. `top`, when given, takes each top-level basic field up
// to an error, as TopLevelValues describes.
FieldsResult ReadFields(std::string_view text, TopLevelValues* top = nullptr);

// Gives `top` the top-level basic fields of `read` as ReadFields does,
// those of a list an error left open (with no items) among them.
void ReadTopLevel(const FieldsResult& read, TopLevelValues& top);

}  // namespace parsers::adexp

#endif  // INTERNAL_PARSERS_ADEXP_FIELDS_H_
