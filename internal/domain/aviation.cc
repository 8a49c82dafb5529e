#include "internal/domain/aviation.h"

#include <type_traits>

namespace domain {

void WriteBodyJson(core::JsonWriter& w, const BodyRecord& body) {
  std::visit(
      [&w](const auto& record) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(record)>,
                                      std::monostate>) {
          record.WriteJson(w);
        }
      },
      body);
}

std::string ParsedMessage::ToString() const {
  std::string out;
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
  w.Member("uuid", Uuid);
  w.Member("messageId", MessageID);
  w.Member("dateTime", DateTime);
  w.Member("priorityIndicator", PriorityIndicator);
  w.Member("primaryAddress", PrimaryAddress);
  w.MemberIfNotEmpty("secondaryAddresses", SecondaryAddresses);
  w.MemberIfNotEmpty("originator", Originator);
  w.MemberIfNotEmpty("originatorDateTime", OriginatorDateTime);
  w.MemberIfNotEmpty("category", Category);
  w.Member("Body", Body);
  w.MemberIfNotEmpty("content", Content);
  if (HasBody(BodyData)) {
    w.Key("bodyData");
    WriteBodyJson(w, BodyData);
  }
  w.Key("receivedAt");
  w.Time(ReceivedAt);
  w.Key("parsedAt");
  w.Time(ParsedAt);
  w.Key("dispatchedAt");
  w.Time(DispatchedAt);
  w.Key("needDispatch");
  w.Bool(NeedDispatch);
  w.Key("parsed");
  w.Bool(Parsed);
  w.MemberIfNotEmpty("comments", Comments);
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
