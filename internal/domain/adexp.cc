#include "internal/domain/adexp.h"

#include <algorithm>
#include <cstddef>

namespace domain {
namespace {

using Field = AdexpField;

// The index of the node after `i` and its children.
std::size_t Next(const std::vector<Field>& f, std::size_t i) {
  return i + 1 + f[i].size;
}

void WriteNode(core::JsonWriter& w, const AdexpData& d, std::size_t i);

// The nodes in [begin, end), siblings, as members of one object. A key
// given more than once is written once, at its first place, with the
// array of its values. Grouping sorts the keys, so that a message of many
// fields costs n log n rather than n squared.
void WriteObject(core::JsonWriter& w, const AdexpData& d, std::size_t begin,
                 std::size_t end) {
  const std::vector<Field>& f = d.Fields;
  std::vector<std::size_t> nodes;
  for (std::size_t i = begin; i < end; i = Next(f, i)) nodes.push_back(i);
  std::vector<std::size_t> by_key = nodes;
  std::stable_sort(by_key.begin(), by_key.end(),
                   [&d, &f](std::size_t a, std::size_t b) {
                     return d.Key(f[a]) < d.Key(f[b]);
                   });
  // For each node: how many siblings share its key when it is the first
  // of them, 0 when an earlier one has it.
  std::vector<std::size_t> count(end - begin, 0);
  for (std::size_t k = 0; k < by_key.size();) {
    std::size_t j = k;
    while (j < by_key.size() && d.Key(f[by_key[j]]) == d.Key(f[by_key[k]])) {
      ++j;
    }
    count[by_key[k] - begin] = j - k;
    k = j;
  }
  w.BeginObject();
  for (std::size_t i : nodes) {
    const std::size_t n = count[i - begin];
    if (n == 0) continue;
    w.Key(d.Key(f[i]));
    if (n == 1) {
      WriteNode(w, d, i);
      continue;
    }
    w.BeginArray();
    for (std::size_t j = i; j < end; j = Next(f, j)) {
      if (d.Key(f[j]) == d.Key(f[i])) WriteNode(w, d, j);
    }
    w.EndArray();
  }
  w.EndObject();
}

void WriteNode(core::JsonWriter& w, const AdexpData& d, std::size_t i) {
  const std::vector<Field>& f = d.Fields;
  const std::size_t end = Next(f, i);
  switch (f[i].kind) {
    case Field::Kind::kBasic:
      w.String(d.Value(f[i]));
      return;
    case Field::Kind::kStructured:
      WriteObject(w, d, i + 1, end);
      return;
    case Field::Kind::kList:
      w.BeginArray();
      for (std::size_t j = i + 1; j < end; j = Next(f, j)) WriteNode(w, d, j);
      w.EndArray();
      return;
  }
}

}  // namespace

std::string_view AdexpData::Value(std::string_view key) const {
  for (std::size_t i = 0; i < Fields.size(); i = Next(Fields, i)) {
    if (Fields[i].kind == Field::Kind::kBasic && Key(Fields[i]) == key) {
      return Value(Fields[i]);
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
  WriteObject(w, *this, 0, Fields.size());
}

void AdexpReply::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  w.Member("category", Category);
  Adexp.WriteMembers(w);
  w.EndObject();
}

}  // namespace domain
