#ifndef INTERNAL_CORE_FIELD_TABLE_H_
#define INTERNAL_CORE_FIELD_TABLE_H_

#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace core {

// How two names compare in the case-insensitive step of a name match.
enum class CaseFold {
  kAscii,    // the ASCII letters only
  kUnicode,  // also U+017F (long s) as 's' and U+212A (Kelvin sign) as 'k'
};

// Whether `a` and `b` are the same name but for letter case under `fold`.
// Bytes that are not part of a folded letter compare as they are.
bool EqualFold(std::string_view a, std::string_view b, CaseFold fold);

// "parent.name", or `name` alone when `parent` is empty: the dotted name
// of a member that error messages show.
std::string MemberPath(std::string_view parent, std::string_view name);

// One named member of a record and how to decode a value of type `Node`
// into it. `decode` gets the value and the member's dotted path (for its
// error messages) and stores what it decodes wherever it was bound to.
template <typename Node>
struct Field {
  std::string_view name;
  std::function<Status(const Node& value, const std::string& path)> decode;
};

template <typename Node>
using FieldTable = std::vector<Field<Node>>;

// The first element of `range` whose name (`name_of(element)`) is exactly
// `name`, else the first whose name equals it under `fold`, else the end of
// `range`.
template <typename Range, typename NameOf>
auto FindByName(const Range& range, std::string_view name, NameOf name_of,
                CaseFold fold) {
  const auto end = std::end(range);
  for (auto it = std::begin(range); it != end; ++it) {
    if (std::string_view(name_of(*it)) == name) return it;
  }
  for (auto it = std::begin(range); it != end; ++it) {
    if (EqualFold(name_of(*it), name, fold)) return it;
  }
  return end;
}

// Decodes field by field: each field of `table`, in table order, takes the
// member of `members` that FindByName gives for the field's name; a field
// without a member is left as it is. `members` is a range of pairs of a
// name (`first`) and a `Node` (`second`). Stops at the first error.
template <typename Node, typename Members>
Status DecodeByField(const Members& members, const FieldTable<Node>& table,
                     std::string_view path, CaseFold fold) {
  for (const Field<Node>& field : table) {
    auto member = FindByName(
        members, field.name,
        [](const auto& m) { return std::string_view(m.first); }, fold);
    if (member == std::end(members)) continue;
    if (Status s = field.decode(member->second, MemberPath(path, field.name));
        !s) {
      return s;
    }
  }
  return Ok();
}

// Decodes member by member: each member of `members`, in their order, goes
// to the field of `table` that FindByName gives for the member's name, so
// that a later member overrides an earlier one bound for the same field; a
// member without a field is ignored. `members` is a range of pairs of a
// name (`first`) and a `Node` (`second`). Stops at the first error.
template <typename Node, typename Members>
Status DecodeByMember(const Members& members, const FieldTable<Node>& table,
                      std::string_view path, CaseFold fold) {
  for (const auto& member : members) {
    auto field = FindByName(
        table, std::string_view(member.first),
        [](const Field<Node>& f) { return f.name; }, fold);
    if (field == table.end()) continue;
    if (Status s = field->decode(member.second, MemberPath(path, field->name));
        !s) {
      return s;
    }
  }
  return Ok();
}

}  // namespace core

#endif  // INTERNAL_CORE_FIELD_TABLE_H_
