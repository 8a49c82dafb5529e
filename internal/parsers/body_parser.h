#ifndef INTERNAL_PARSERS_BODY_PARSER_H_
#define INTERNAL_PARSERS_BODY_PARSER_H_

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/error.h"
#include "internal/domain/aviation.h"
#include "internal/parsers/pattern.h"
#include "internal/parsers/regex.h"

namespace parsers {

// Captured texts by group name. Reading a name that is not held gives the
// empty text. Values are views into the text that was matched.
class GroupMap {
 public:
  static constexpr std::size_t kMaxEntries = 24;

  std::string_view Get(std::string_view name) const;
  // Sets or replaces the entry of `name`. `name` must outlive the map (the
  // catalogue's group names do).
  void Set(std::string_view name, std::string_view value);
  std::size_t size() const { return size_; }

 private:
  std::array<std::pair<std::string_view, std::string_view>, kMaxEntries>
      entries_;
  std::size_t size_ = 0;
};

// What BodyParser::Parse found: on success the category, a body record and
// an ok status; on failure no record, the error, and an empty category
// except for "invalid message type: %s", which keeps the category read.
struct BodyParseResult {
  std::string category;
  domain::BodyRecord data;
  core::Status status;
};

// Takes one telegram body apart with the catalogue's patterns. Borrows the
// body text and the category map, which must outlive it. Parse holds the
// parser's lock for its whole run; the parser keeps nothing between calls.
class BodyParser {
 public:
  BodyParser(std::string_view body, const CategoryMap& bodyPatterns)
      : body_(body), bodyPatterns_(bodyPatterns) {}
  BodyParser(const BodyParser&) = delete;
  BodyParser& operator=(const BodyParser&) = delete;

  // Trims the body, finds its message type, tries that type's candidates in
  // order and builds the record from the first that matches. Errors (code
  // kInvalidArgument): "no category found in body text", "no matching
  // pattern found for body: %s" with the trimmed body, "invalid message
  // type: %s" with the matched category.
  BodyParseResult Parse();

 private:
  std::string_view body_;
  const CategoryMap& bodyPatterns_;
  std::mutex mu_;
};

// A body parser for `body` with the category map `bodyPatterns`.
inline BodyParser NewBodyParser(std::string_view body,
                                const CategoryMap& bodyPatterns) {
  return BodyParser(body, bodyPatterns);
}

// The message type named in `body`: the capitals of the first "(" + capitals
// + "-", or empty.
std::string_view findCategory(const Subject& body);
// The group map of the first match of `expression` in `text`, every named
// group's capture trimmed; nothing without a match.
std::optional<GroupMap> extract(const Subject& text, const Regex& expression);
// The category, record and status that the group map of a match gives.
BodyParseResult createBodyData(const GroupMap& groups);
// The items of a flight plan's other-information text, by group name.
GroupMap parseOther(std::string_view other);

}  // namespace parsers

#endif  // INTERNAL_PARSERS_BODY_PARSER_H_
