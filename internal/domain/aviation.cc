/*
 * Turns a telegram record into its JSON payload and a short text form. ToJson reserves space and
 * calls AppendJson, which writes the envelope members and passes the body to WriteBodyJson, where
 * the variant picks the record's own WriteJson. Nothing is validated on the way, so a partly
 * filled record is written as well.
 */
#include "internal/domain/aviation.h"

#include <type_traits>

namespace domain {

using core::json_keys::operator""_key;

void WriteBodyJson(core::JsonWriter& w, const BodyRecord& body) {
  std::visit(
      [&w](const auto& record) {
        // std::monostate has no WriteJson, so the call must be discarded at compile time; a plain
        // if would not compile.
        if constexpr (!std::is_same_v<std::decay_t<decltype(record)>,
                                      std::monostate>) {
          record.WriteJson(w);
        }
      },
      body);
}

std::string ParsedMessage::ToString() const {
  std::string out;
  // The 2 counts the blanks: QXA123, FPL and KSFOZOZX need 6 + 3 + 8 + 2 = 19 bytes.
  out.reserve(MessageID.size() + Category.size() + Originator.size() + 2);
  out += MessageID;
  out += ' ';
  out += Category;
  out += ' ';
  out += Originator;
  return out;
}

void ParsedMessage::AppendJson(std::string& out) const {
  core::JsonWriter w(out);
  w.BeginObject();
  w.Member("uuid"_key, Uuid);
  w.Member("messageId"_key, MessageID);
  w.Member("dateTime"_key, DateTime);
  w.Member("priorityIndicator"_key, PriorityIndicator);
  w.Member("primaryAddress"_key, PrimaryAddress);
  w.MemberIfNotEmpty("secondaryAddresses"_key, SecondaryAddresses);
  w.MemberIfNotEmpty("originator"_key, Originator);
  w.MemberIfNotEmpty("originatorDateTime"_key, OriginatorDateTime);
  w.MemberIfNotEmpty("category"_key, Category);
  w.Member("Body"_key, Body);
  w.MemberIfNotEmpty("content"_key, Content);
  // WriteBodyJson writes nothing for an empty body, which would leave the key without a value.
  if (HasBody(BodyData)) {
    w.Key("bodyData"_key);
    WriteBodyJson(w, BodyData);
  }
  w.Key("receivedAt"_key);
  w.Time(ReceivedAt);
  w.Key("parsedAt"_key);
  w.Time(ParsedAt);
  w.Key("dispatchedAt"_key);
  w.Time(DispatchedAt);
  w.Key("needDispatch"_key);
  w.Bool(NeedDispatch);
  w.Key("parsed"_key);
  w.Bool(Parsed);
  w.MemberIfNotEmpty("comments"_key, Comments);
  w.EndObject();
}

std::string ParsedMessage::ToJson() const {
  std::string out;
  // The body text appears up to three times (content, Body, body data) and
  // escapes grow it a little; one reservation covers nearly every record.
  out.reserve(2 * (Content.size() + Body.size()) + 768);
  AppendJson(out);
  return out;
}

ParsedMessage NewParsedMessage() { return ParsedMessage{}; }

}  // namespace domain
