#ifndef INTERNAL_PARSERS_ADEXP_FIELDS_H_
#define INTERNAL_PARSERS_ADEXP_FIELDS_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/adexp.h"

namespace parsers::adexp {

// The fields of one ADEXP message, or why they could not be read.
struct FieldsResult {
  std::string text;  // the message, line breaks as blanks; fields point here
  std::vector<domain::AdexpField> fields;  // pre-order, see AdexpField
  std::string error;                       // empty on success
};

// True when `a` and `b` are the same keyword. Keywords are short and many
// share a length: their ends tell most apart before a full compare.
inline bool SameKeyword(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         (a.empty() || (a.front() == b.front() && a.back() == b.back() &&
                        a.compare(b) == 0));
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
// deep). Linear in the length of `text`.
FieldsResult ReadFields(std::string_view text);

}  // namespace parsers::adexp

#endif  // INTERNAL_PARSERS_ADEXP_FIELDS_H_
