// Each hand-written fast path of the parsers against the plain RE2 search
// it stands in for, on the same bytes; any difference is a finding.
//
// - The envelope cut (blank-line removal, line-feed collapsing and the
//   bounds of bodyOnly's second group found without RE2's capturing engine)
//   against RE2's own global replace and a capturing match, on the text
//   with U+FFFD for each stray byte, which is what the placeholder copy
//   promises to behave like.
// - The search of the other-information items, which tries anchored
//   matches at each occurrence of an item's indicator, against an
//   unanchored leftmost search with groups.
#include <re2/re2.h>

#include <array>
#include <optional>
#include <string>

#include "fuzz/fuzz_util.h"
#include "internal/parsers/aviation_parser.h"
#include "internal/parsers/body_parser.h"
#include "internal/parsers/constants.h"
#include "internal/parsers/regex.h"

namespace {

std::string ReferenceClean(std::string_view text) {
  std::string valid = fuzz::RepairUtf8(text);
  static const RE2 empty_line{std::string(parsers::kEmptyLineRemovePattern)};
  RE2::GlobalReplace(&valid, empty_line, "");
  std::string collapsed;
  for (size_t i = 0; i < valid.size(); ++i) {
    if (valid[i] == '\n' && i + 1 < valid.size() && valid[i + 1] == '\n') ++i;
    collapsed += valid[i];
  }
  static const RE2 body_only{std::string(parsers::kBodyOnlyPattern)};
  std::array<re2::StringPiece, 3> groups;
  if (!body_only.Match(collapsed, 0, collapsed.size(), RE2::UNANCHORED,
                       groups.data(), groups.size())) {
    return "";
  }
  std::string out(groups[2].data(), groups[2].size());
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void CheckCleanMessage(std::string_view text) {
  const std::string got = fuzz::RepairUtf8(parsers::cleanMessage(text));
  const std::string want = ReferenceClean(text);
  fuzz::Check(got == want, "cleanMessage differs from RE2",
              "got:  " + got + "\nwant: " + want);
}

void CheckParseOther(std::string_view text) {
  const parsers::GroupMap got = parsers::parseOther(text);
  parsers::GroupMap want;
  const parsers::Subject subject(text);
  for (const parsers::Regex* re : parsers::otherPatterns()) {
    std::optional<parsers::GroupMap> found = parsers::extract(subject, *re);
    if (!found) continue;
    for (const std::string& name : re->GroupNames()) {
      if (!name.empty()) want.Set(name, found->Get(name));
    }
  }
  fuzz::Check(got.size() == want.size(), "parseOther found other items");
  for (const parsers::Regex* re : parsers::otherPatterns()) {
    for (const std::string& name : re->GroupNames()) {
      if (name.empty()) continue;
      const std::string_view g = got.Get(name);
      const std::string_view w = want.Get(name);
      // Same text at the same place (both are views into `text`), and
      // found or not found alike.
      fuzz::Check(g == w && (g.data() == nullptr) == (w.data() == nullptr) &&
                      (g.empty() || g.data() == w.data()),
                  "parseOther differs from RE2 in item " + name,
                  "got:  " + std::string(g) + "\nwant: " + std::string(w));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  CheckCleanMessage(text);
  CheckParseOther(text);
  return 0;
}
