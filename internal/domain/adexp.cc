#include "internal/domain/adexp.h"

#include <cstddef>

namespace domain {
namespace {

using Field = AdexpField;

// The index of the node after `i` and its children.
std::size_t Next(const std::vector<Field>& f, std::size_t i) {
  return i + 1 + f[i].size;
}

void WriteNode(core::JsonWriter& w, const std::vector<Field>& f, std::size_t i);

// The children of the nodes in [begin, end) as members of one object.
void WriteObject(core::JsonWriter& w, const std::vector<Field>& f,
                 std::size_t begin, std::size_t end) {
  w.BeginObject();
  for (std::size_t i = begin; i < end; i = Next(f, i)) {
    bool repeated = false;
    for (std::size_t j = begin; j < i; j = Next(f, j)) {
      if (f[j].key == f[i].key) repeated = true;
    }
    // A keyword given again was written with its first occurrence.
    if (repeated) continue;
    std::size_t count = 0;
    for (std::size_t j = i; j < end; j = Next(f, j)) {
      if (f[j].key == f[i].key) ++count;
    }
    w.Key(f[i].key);
    if (count == 1) {
      WriteNode(w, f, i);
      continue;
    }
    w.BeginArray();
    for (std::size_t j = i; j < end; j = Next(f, j)) {
      if (f[j].key == f[i].key) WriteNode(w, f, j);
    }
    w.EndArray();
  }
  w.EndObject();
}

void WriteNode(core::JsonWriter& w, const std::vector<Field>& f,
               std::size_t i) {
  const std::size_t end = Next(f, i);
  switch (f[i].kind) {
    case Field::Kind::kBasic:
      w.String(f[i].value);
      return;
    case Field::Kind::kStructured:
      WriteObject(w, f, i + 1, end);
      return;
    case Field::Kind::kList:
      w.BeginArray();
      for (std::size_t j = i + 1; j < end; j = Next(f, j)) WriteNode(w, f, j);
      w.EndArray();
      return;
  }
}

}  // namespace

std::string_view AdexpData::Value(std::string_view key) const {
  for (std::size_t i = 0; i < Fields.size(); i = Next(Fields, i)) {
    if (Fields[i].kind == Field::Kind::kBasic && Fields[i].key == key) {
      return Fields[i].value;
    }
  }
  return {};
}

void AdexpData::WriteMembers(core::JsonWriter& w) const {
  if (empty()) return;
  w.Member("adexp_title", Title);
  w.MemberIfNotEmpty("ifplid", Ifplid);
  w.MemberIfNotEmpty("filing_time", FilingTime);
  w.MemberIfNotEmpty("eobd", Eobd);
  w.MemberIfNotEmpty("source", Source);
  w.Key("adexp");
  WriteObject(w, Fields, 0, Fields.size());
}

void AdexpReply::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  w.Member("category", Category);
  Adexp.WriteMembers(w);
  w.EndObject();
}

}  // namespace domain
