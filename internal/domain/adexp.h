#ifndef INTERNAL_DOMAIN_ADEXP_H_
#define INTERNAL_DOMAIN_ADEXP_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json_writer.h"

namespace domain {

// One field of an ADEXP message, as a node of a tree kept in pre-order:
// a basic field ("-ARCID DLH5KF") holds a value; a structured field
// ("-REFDATA -SENDER -FAC X ...") and a list ("-BEGIN RTEPTS ... -END
// RTEPTS") hold the `size` nodes that follow it, their own children
// included. The keyword (without its hyphen, or the list's name) and the
// value are offsets into AdexpData::Text, so that reading a message
// copies its text once rather than once per field.
struct AdexpField {
  enum class Kind : std::uint8_t { kBasic, kStructured, kList };
  Kind kind = Kind::kBasic;
  std::uint32_t key_begin = 0;
  std::uint32_t key_size = 0;
  std::uint32_t value_begin = 0;
  std::uint32_t value_size = 0;
  std::uint32_t size = 0;

  friend bool operator==(const AdexpField&, const AdexpField&) = default;
};

// What a record read from an ADEXP message carries beside the members of
// its ICAO form. Empty (no title) for a record read from the ICAO form,
// so that such records keep their JSON byte for byte.
struct AdexpData {
  std::string Title;       // -TITLE, "IFPL"
  std::string Ifplid;      // -IFPLID
  std::string FilingTime;  // -FILTIM, DDHHMM
  std::string Eobd;        // -EOBD, YYMMDD
  std::string Source;      // -SRC
  std::string Text;  // the message, line breaks as blanks; Fields point here
  std::vector<AdexpField> Fields;  // every field read, in message order

  bool empty() const { return Title.empty(); }
  std::string_view Key(const AdexpField& f) const {
    return std::string_view(Text).substr(f.key_begin, f.key_size);
  }
  std::string_view Value(const AdexpField& f) const {
    return std::string_view(Text).substr(f.value_begin, f.value_size);
  }
  // The value of the first basic top-level field named `key`, else empty.
  std::string_view Value(std::string_view key) const;
  // Writes "adexp_title", "ifplid", "filing_time", "eobd", "source" (each
  // when not empty) and "adexp": an object of every top-level field under
  // its keyword, a structured field as an object, a list as an array of
  // its items (a basic item as its value, a structured one as an object),
  // and a keyword given more than once at one level as an array of its
  // values, at its first place. Writes nothing when empty().
  void WriteMembers(core::JsonWriter& w) const;

  friend bool operator==(const AdexpData&, const AdexpData&) = default;
};

// The record of the ADEXP messages that have no ICAO form: the replies a
// filing system receives (ACK, MAN, REJ). Category is "ADEXP-" and the
// title.
struct AdexpReply {
  std::string Category;
  AdexpData Adexp;

  // {"category": ..., then the members of AdexpData::WriteMembers}.
  void WriteJson(core::JsonWriter& w) const;

  friend bool operator==(const AdexpReply&, const AdexpReply&) = default;
};

}  // namespace domain

#endif  // INTERNAL_DOMAIN_ADEXP_H_
