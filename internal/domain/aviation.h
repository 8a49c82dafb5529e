#ifndef INTERNAL_DOMAIN_AVIATION_H_
#define INTERNAL_DOMAIN_AVIATION_H_

#include <string>
#include <variant>

#include "internal/core/instant.h"
#include "internal/core/json_writer.h"
#include "internal/domain/adexp.h"
#include "internal/domain/arr.h"
#include "internal/domain/chg.h"
#include "internal/domain/cnl.h"
#include "internal/domain/dep.h"
#include "internal/domain/dla.h"
#include "internal/domain/fpl.h"

namespace domain {

// The body data of a parsed telegram: none (std::monostate) or exactly one
// body record; std::holds_alternative tells which. CHG and AdexpReply come
// only from the field-reading profile.
using BodyRecord =
    std::variant<std::monostate, FPL, DEP, ARR, DLA, CNL, CHG, AdexpReply>;

inline bool HasBody(const BodyRecord& body) {
  return !std::holds_alternative<std::monostate>(body);
}

// Writes the JSON object of the body record held; writes nothing for none.
void WriteBodyJson(core::JsonWriter& w, const BodyRecord& body);

// The one record that carries a telegram through the service. Texts are
// byte strings; Content holds the raw telegram exactly as received.
struct ParsedMessage {
  std::string Uuid;
  std::string MessageID;
  std::string DateTime;
  std::string PriorityIndicator;
  std::string PrimaryAddress;
  std::string SecondaryAddresses;  // each address line after one blank
  std::string Originator;
  std::string OriginatorDateTime;
  std::string Category;
  std::string Body;     // body lines, each trimmed and ended by "\n"
  std::string Content;  // the raw telegram
  BodyRecord BodyData;
  core::Instant ReceivedAt;
  core::Instant ParsedAt;
  core::Instant DispatchedAt;
  bool NeedDispatch = false;
  bool Parsed = false;
  std::string Comments;

  // MessageID, a blank, Category, a blank and Originator.
  std::string ToString() const;

  // Appends the record's compact JSON form (the published payload) to
  // `out`: 18 members in field order under their keys, the omission rules
  // of the optional members, RFC 3339 times and the service's string
  // escaping.
  void AppendJson(std::string& out) const;
  std::string ToJson() const;

  friend bool operator==(const ParsedMessage&, const ParsedMessage&) = default;
};

// A record with every field at its zero value.
ParsedMessage NewParsedMessage();

}  // namespace domain

#endif  // INTERNAL_DOMAIN_AVIATION_H_
