/*
 * Turns the text of a telegram body into a typed record. BodyParser::Parse trims the body, has
 * findCategory read the message type, and tries that type's patterns in order with extract. The
 * first match becomes a GroupMap, from which createBodyData fills the record; for a flight plan it
 * also runs parseOther over the other-information text. Up to that point everything is a view into
 * the body, so the body must stay alive until createBodyData has copied the texts. Failures are
 * reported in the status of the result.
 */
#include "internal/parsers/body_parser.h"

#include <span>
#include <vector>

#include "internal/parsers/aviation_parser.h"
#include "internal/parsers/constants.h"
#include "internal/parsers/whitespace.h"

namespace parsers {

// A linear scan is enough for so few entries. An absent name gives a view whose data pointer is
// null, but by its text alone it can't be told from a group that captured nothing.
std::string_view GroupMap::Get(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (entries_[i].first == name) return entries_[i].second;
  }
  return {};
}

// Replacing an existing entry keeps names unique, so size() counts distinct names and the last
// value set for a name wins. When the map is full a new name is ignored, while names already held
// can still be replaced.
void GroupMap::Set(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < size_; ++i) {
    if (entries_[i].first == name) {
      entries_[i].second = value;
      return;
    }
  }
  // The catalogue's patterns have far fewer named groups than kMaxEntries.
  if (size_ < kMaxEntries) entries_[size_++] = {name, value};
}

namespace {

// Counts slot 0, the whole match, so expressions with up to 31 groups need no heap memory.
constexpr std::size_t kInlineGroups = 32;

// The group map of one match: every named group's capture, trimmed.
GroupMap extractData(std::span<const std::string_view> match,
                     const Regex& expression) {
  GroupMap groups;
  // Indexed by group number like `match`, with an empty name for an unnamed group. The map keeps
  // views of these names, so the expression has to outlive it.
  const auto& names = expression.GroupNames();
  // Starts at 1 because slot 0 holds the whole match, which has no name.
  for (std::size_t i = 1; i < match.size(); ++i) {
    if (!names[i].empty()) groups.Set(names[i], TrimSpace(match[i]));
  }
  return groups;
}

// Makes the copy that frees a record from the body text it was read from.
std::string Str(std::string_view v) { return std::string(v); }

// Joins two captures with one allocation: "N0450" and "F330" give "N0450F330".
std::string Concat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

}  // namespace

std::string_view findCategory(const Subject& body) {
  const Regex& re = expressions().categoryRegex;
  std::array<std::string_view, kInlineGroups> inline_groups;
  std::vector<std::string_view> heap_groups;
  std::span<std::string_view> groups(inline_groups.data(),
                                     re.NumberOfGroups() + 1);
  // Slot 0 comes on top of the groups, so the vector takes over from 32 groups on, before Search
  // writes to any slot.
  if (groups.size() > kInlineGroups) {
    heap_groups.resize(groups.size());
    groups = heap_groups;
  }
  if (!re.Search(body, groups)) return {};
  const auto& names = re.GroupNames();
  // Looks the group up by name, so the pattern may gain or move groups without a change here.
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (names[i] == "category") return groups[i];
  }
  return {};
}

std::optional<GroupMap> extract(const Subject& text, const Regex& expression) {
  std::array<std::string_view, kInlineGroups> inline_groups;
  std::vector<std::string_view> heap_groups;
  std::span<std::string_view> groups(inline_groups.data(),
                                     expression.NumberOfGroups() + 1);
  if (groups.size() > kInlineGroups) {
    heap_groups.resize(groups.size());
    groups = heap_groups;
  }
  // An empty optional means no match. It has to differ from a match whose groups are all empty,
  // because Parse goes on to the next candidate only in the first case.
  if (!expression.Search(text, groups)) return std::nullopt;
  return extractData(groups, expression);
}

namespace {

// The indicator of each item of otherPatterns(), in the same order. Every
// match of an item's pattern starts at an occurrence of its indicator or, for
// the patterns that allow a hyphen in front ("-?EET", "-?PER"), at that
// hyphen. The leftmost match is therefore the first of these places, in
// order, where an anchored match succeeds; on texts this short that costs a
// fraction of RE2's unanchored search with groups, and it gives the same
// match.
constexpr std::array<std::string_view, 8> kOtherIndicators = {
    "NAV/", "RMK/", "SEL/", "PBN/", "EET/", "PER/", "REG/", "RIF/"};

// The first match of `re` in `text` as an unanchored search would find it.
bool SearchItem(const Subject& text, const Regex& re,
                std::string_view indicator,
                std::span<std::string_view> groups) {
  const std::string_view m = text.matchable();
  // Continues one character after a failed occurrence, so an indicator that is present but not
  // followed by a valid item does not hide a later one.
  for (std::size_t p = m.find(indicator); p != std::string_view::npos;
       p = m.find(indicator, p + 1)) {
    // The hyphen is tried first because it lies further left, and the leftmost start has to win.
    // For "-EET/..." the indicator is found at 1 and position 0 is tried before 1. The test for p
    // > 0 keeps the read of m[p - 1] inside the text.
    if (p > 0 && m[p - 1] == '-' && re.MatchAt(text, p - 1, groups)) {
      return true;
    }
    if (re.MatchAt(text, p, groups)) return true;
  }
  return false;
}

}  // namespace

GroupMap parseOther(std::string_view other) {
  GroupMap items;
  // This object ends with the call while the returned map is still read by the caller, so the
  // captures have to point into `other` itself.
  const Subject subject(other);
  const std::span<const Regex* const> patterns = otherPatterns();
  // Every pattern searches the whole text on its own, so an item inside another one is found as
  // well: "RMK/SEE NAV/ABC" gives the remark "SEE NAV/ABC" and also "ABC" for NAV.
  for (std::size_t k = 0; k < patterns.size(); ++k) {
    const Regex& re = *patterns[k];
    // There is no heap fallback here as there is in extract, so an item pattern may have at most
    // 31 groups.
    std::array<std::string_view, kInlineGroups> groups;
    const std::span<std::string_view> used(groups.data(),
                                           re.NumberOfGroups() + 1);
    // `k` selects both the pattern and its indicator, so a change to the order or number of
    // otherPatterns() must be made in kOtherIndicators too. An item that is not found leaves no
    // entry.
    if (!SearchItem(subject, re, kOtherIndicators[k], used)) continue;
    const auto& names = re.GroupNames();
    for (std::size_t i = 1; i < names.size(); ++i) {
      if (!names[i].empty()) items.Set(names[i], TrimSpace(used[i]));
    }
  }
  return items;
}

BodyParseResult createBodyData(const GroupMap& g) {
  BodyParseResult result;
  // The category comes from the match and not from findCategory. The two can differ when the match
  // starts at a later parenthesis than the first message type.
  const std::string_view category = g.Get("category");
  // Set before the type is checked, so that the "invalid message type" result still carries the
  // category that was read.
  result.category = Str(category);
  if (category == "ARR") {
    // A group that is absent from the map reads as empty, so one branch serves all candidate
    // patterns of its type, including those without an SSR code or a time.
    domain::ARR r;
    r.Category = Str(category);
    r.AircraftID = Str(g.Get("number"));
    r.SSRModeAndCode = Str(g.Get("ssr"));
    r.DepartureAirport = Str(g.Get("dep"));
    r.ArrivalAirport = Str(g.Get("arr"));
    r.ArrivalTime = Str(g.Get("arr_time"));
    result.data = std::move(r);
  } else if (category == "CNL") {
    domain::CNL r;
    r.Category = Str(category);
    r.AircraftID = Str(g.Get("number"));
    r.DepartureAirport = Str(g.Get("dep"));
    r.DestinationAirport = Str(g.Get("arr"));
    result.data = std::move(r);
  } else if (category == "DEP") {
    domain::DEP r;
    r.Category = Str(category);
    r.AircraftID = Str(g.Get("number"));
    r.SSRModeAndCode = Str(g.Get("ssr"));
    r.DepartureAirport = Str(g.Get("dep"));
    r.DepartureTime = Str(g.Get("dep_time"));
    // The "arr" group goes to a differently named field in some records: Destination here,
    // DestinationAirport in CNL, ArrivalAirport in ARR and DLA.
    r.Destination = Str(g.Get("arr"));
    result.data = std::move(r);
  } else if (category == "DLA") {
    domain::DLA r;
    r.Category = Str(category);
    r.AircraftID = Str(g.Get("number"));
    r.DepartureAirport = Str(g.Get("dep"));
    r.NewDepartureTime = Str(g.Get("dep_time"));
    r.ArrivalAirport = Str(g.Get("arr"));
    r.ArrivalTime = Str(g.Get("arr_time"));
    result.data = std::move(r);
  } else if (category == "FPL") {
    // The second pass over the text. The map holds views into the "other" capture and is used up
    // within this branch.
    const GroupMap other = parseOther(g.Get("other"));
    domain::FPL r;
    r.Category = Str(category);
    // In a flight plan "number" is the flight number, and AircraftID takes the "aircraft" group,
    // for example "A320/M". In the other records AircraftID takes "number".
    r.FlightNumber = Str(g.Get("number"));
    r.ReferenceData = Str(g.Get("reference_data"));
    r.AircraftID = Str(g.Get("aircraft"));
    r.SSRModeAndCode = Str(g.Get("surve"));
    r.FlightRulesAndType = Str(g.Get("indicator"));
    r.CruisingSpeedAndLevel = Concat(g.Get("speed"), g.Get("level"));
    r.DepartureAirport = Str(g.Get("dep"));
    r.DepartureTime = Str(g.Get("dep_time"));
    r.Route = Str(g.Get("route"));
    // "estt" is used twice: "ZZBB" and "0200" are joined to "ZZBB0200" here, and "0200" alone goes
    // to EstimatedArrivalTime below.
    r.DestinationAndTotalTime = Concat(g.Get("dest"), g.Get("estt"));
    r.AlternateAirport = Str(g.Get("alter"));
    r.OtherInfo = Str(g.Get("other"));
    r.EstimatedArrivalTime = Str(g.Get("estt"));
    r.PBN = Str(other.Get("pbn"));
    r.NavigationEquipment = Str(other.Get("nav"));
    r.EstimatedElapsedTime = Str(other.Get("eet"));
    r.SELCALCode = Str(other.Get("sel"));
    r.Register = Str(other.Get("reg"));
    r.PerformanceCategory = Str(other.Get("per"));
    r.RerouteInformation = Str(other.Get("rif"));
    r.Remarks = Str(other.Get("remark"));
    result.data = std::move(r);
  } else {
    result.status = core::Errorf(core::Code::kInvalidArgument,
                                 "invalid message type: {}", category);
  }
  return result;
}

BodyParseResult BodyParser::Parse() {
  // Needed because the next line rewrites body_. Trimming a trimmed text changes nothing, so a
  // second call gives the same result.
  std::lock_guard<std::mutex> lock(mu_);
  body_ = TrimSpace(body_);
  // Built after trimming, so the patterns and the error message below see the same text.
  const Subject body(body_);
  BodyParseResult result;
  const std::string_view category = findCategory(body);
  if (category.empty()) {
    result.status = core::Error(core::Code::kInvalidArgument,
                                "no category found in body text");
    return result;
  }
  // Heterogeneous lookup is not available for unordered_map before C++20's
  // transparent hashing, and the key is short, so a std::string is cheap.
  const auto it = bodyPatterns_.find(std::string(category));
  if (it != bodyPatterns_.end()) {
    // The order of the candidates decides when more than one would match. The first match is
    // final, even if createBodyData then answers with an error.
    for (const PatternConfig& candidate : it->second.Patterns) {
      std::optional<GroupMap> groups = extract(body, *candidate.Expression);
      if (groups) return createBodyData(*groups);
    }
  }
  // Reached both for a type without patterns and for a known type whose patterns all fail. The
  // category in the result stays empty in both cases, although a type was read.
  result.status = core::Errorf(core::Code::kInvalidArgument,
                               "no matching pattern found for body: {}", body_);
  return result;
}

}  // namespace parsers
