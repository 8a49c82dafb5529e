/*
 * Compares dot-separated subjects token by token. Both public functions split their arguments and
 * share one walk, in which a flag decides whether wildcards on the second side count.
 */
#include "internal/infra/config/subject.h"

#include <vector>

namespace config {
namespace {

// The tokens are views into the caller's text, which must outlive them. An empty text yields one
// empty token, never an empty list.
std::vector<std::string_view> Tokens(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

bool Overlap(const std::vector<std::string_view>& a,
             const std::vector<std::string_view>& b, bool b_literal) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // ">" takes the rest, which holds at least this one token on both sides.
    if (a[i] == ">" || (!b_literal && b[i] == ">")) return true;
    if (a[i] == "*" || (!b_literal && b[i] == "*")) continue;
    if (a[i] != b[i]) return false;
  }
  // "telegram" against "telegram.>" agrees on one token, but sizes 1 and 2 differ, so the result
  // is false.
  return a.size() == b.size();
}

}  // namespace

bool SubjectsOverlap(std::string_view a, std::string_view b) {
  return Overlap(Tokens(a), Tokens(b), false);
}

bool SubjectMatches(std::string_view pattern, std::string_view subject) {
  return Overlap(Tokens(pattern), Tokens(subject), true);
}

}  // namespace config
