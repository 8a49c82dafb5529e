/*
 * Writes a replay result as JSON lines, flights first and unlinked entries after them. Everything
 * is appended to one caller-owned string: AppendResultJson calls AppendFlight or AppendEntry per
 * line, and these open an Object, add members in a fixed order and close it. Nested values go into
 * the same string between a Key call and the next member, so the order of calls is the order of
 * the output.
 */
#include "internal/flights/flight_json.h"

#include <array>
#include <optional>
#include <string_view>

#include "internal/core/json_writer.h"
#include "internal/parsers/icao_items.h"

namespace flights {
namespace {

using parsers::icao::OtherItems;

// The indicators in the order of OtherItems::Indicator.
constexpr std::array<std::string_view, OtherItems::kCount> kIndicators = {
    "STS",  "PBN", "NAV",  "COM",  "DAT",  "SUR",  "DEP", "DEST",
    "DOF",  "REG", "EET",  "SEL",  "TYP",  "CODE", "DLE", "OPR",
    "ORGN", "PER", "ALTN", "RALT", "TALT", "RIF",  "RMK"};

// Members of one object, with the service's string escaping. The core
// writer has no null, which most members here may be, so the commas are
// kept here and only the escaping is the writer's.
class Object {
 public:
  // The opening brace is written here, but there is no destructor to close it: End must be called
  // once, after the last member and after any nested object has ended.
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }
  void End() { out_ += '}'; }

  // Writes the comma before each member but the first, then the name and colon. Called alone, it
  // leaves the value to the caller, which must append exactly one before the next Key.
  void Key(std::string_view key) {
    if (any_) out_ += ',';
    any_ = true;
    core::JsonWriter::AppendString(out_, key);
    out_ += ':';
  }
  void String(std::string_view key, std::string_view value) {
    Key(key);
    core::JsonWriter::AppendString(out_, value);
  }
  // For members where empty means absent; String would write "" instead of null.
  void StringOrNull(std::string_view key, std::string_view value) {
    Key(key);
    if (value.empty()) {
      out_ += "null";
    } else {
      core::JsonWriter::AppendString(out_, value);
    }
  }
  void Time(std::string_view key, const std::optional<core::Instant>& t) {
    Key(key);
    if (!t) {
      out_ += "null";
      return;
    }
    // AppendRfc3339 adds the bare text, so the quotes are put around it here.
    out_ += '"';
    t->AppendRfc3339(out_);
    out_ += '"';
  }
  void Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
  }
  void Int(std::string_view key, std::size_t value) {
    Key(key);
    out_ += std::to_string(value);
  }
  // An empty list gives [], not null.
  void Strings(std::string_view key, const std::vector<std::string>& values) {
    Key(key);
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out_ += ',';
      core::JsonWriter::AppendString(out_, values[i]);
    }
    out_ += ']';
  }

 private:
  std::string& out_;
  // Belongs to this object alone, so a nested Object on the same string starts its own comma
  // count.
  bool any_ = false;
};

// "240610" as "2024-06-10"; empty stays empty.
std::string DateText(std::string_view yymmdd) {
  // Any other length gives an empty text, which StringOrNull turns into null.
  if (yymmdd.size() != 6) return {};
  // The century is fixed: "240610" is cut into "24", "06" and "10" and becomes "2024-06-10". The
  // digits are not checked here.
  std::string out = "20";
  out.append(yymmdd.substr(0, 2));
  out += '-';
  out.append(yymmdd.substr(2, 2));
  out += '-';
  out.append(yymmdd.substr(4, 2));
  return out;
}

// Takes the parent as well as the string, because the comma before "plan" depends on the parent's
// earlier members.
void AppendPlan(std::string& out, Object& parent, const Plan& p) {
  parent.Key("plan");
  Object o(out);
  o.StringOrNull("flight_rules", p.flight_rules);
  o.StringOrNull("flight_type", p.flight_type);
  o.StringOrNull("aircraft_type", p.aircraft_type);
  o.StringOrNull("wake_turbulence", p.wake_turbulence);
  o.StringOrNull("equipment", p.equipment);
  o.StringOrNull("cruising_speed", p.cruising_speed);
  o.StringOrNull("cruising_level", p.cruising_level);
  o.StringOrNull("route", p.route);
  o.StringOrNull("total_eet", p.total_eet);
  o.Strings("alternates", p.alternates);
  o.Key("other_information");
  {
    // Field 18 is kept as text in the plan and split into its items only now, so amendments to
    // that text show here.
    const OtherItems items(p.other_information);
    Object items_object(out);
    for (int i = 0; i < OtherItems::kCount; ++i) {
      const std::string_view v =
          items.Get(static_cast<OtherItems::Indicator>(i));
      // Absent items are left out rather than written as null, so a plan with none gives {}. The
      // index i selects both the item and its key, which is why kIndicators must follow the enum's
      // order.
      if (!v.empty()) items_object.String(kIndicators[i], v);
    }
    items_object.End();
  }
  o.StringOrNull("supplementary_information", p.supplementary_information);
  o.End();
}

void AppendEntry(std::string& out, const HistoryEntry& e, bool unlinked) {
  Object o(out);
  o.String("category", e.category);
  o.String("role", RoleName(e.role));
  o.StringOrNull("reason", ReasonCode(e.reason));
  o.Time("filed_at", e.filed_at);
  o.String("file", e.file);
  // Only unlinked entries name candidates; for an entry in a flight's history the member is
  // missing altogether.
  if (unlinked) o.Strings("candidates", e.candidates);
  o.End();
}

void AppendFlight(std::string& out, const Flight& f, bool with_history) {
  Object o(out);
  o.String("aircraft_id", f.aircraft_id);
  o.String("departure_aerodrome", f.departure_aerodrome);
  o.String("destination_aerodrome", f.destination_aerodrome);
  // The EOBT is a plain Instant that converts to a filled optional, so this member is never null,
  // unlike the two actual times.
  o.Time("eobt", f.eobt);
  o.StringOrNull("dof", DateText(f.dof));
  o.String("state", StateName(f.state));
  o.Time("actual_departure", f.actual_departure);
  o.Time("actual_arrival", f.actual_arrival);
  o.StringOrNull("arrival_aerodrome", f.arrival_aerodrome);
  o.StringOrNull("arrival_aerodrome_name", f.arrival_aerodrome_name);
  o.Bool("diverted", f.diverted);
  // Only the presence of the link is shown, since its value is an index and not a stable name.
  o.Bool("refiled", f.refiled_from.has_value());
  AppendPlan(out, o, f.plan);
  // Counts applied entries only: a history of one plan, one duplicate and one departure gives 2.
  o.Int("messages", f.AppliedCount());
  if (with_history) {
    o.Key("history");
    out += '[';
    for (std::size_t i = 0; i < f.history.size(); ++i) {
      if (i) out += ',';
      AppendEntry(out, f.history[i], false);
    }
    out += ']';
  }
  o.End();
}

}  // namespace

void AppendResultJson(std::string& out, const Result& result,
                      bool with_history) {
  for (const Flight& f : result.flights) {
    AppendFlight(out, f, with_history);
    out += '\n';
  }
  for (const HistoryEntry& e : result.unlinked) {
    // The wrapper has a single member, so it is written by hand around the entry's own object.
    out += "{\"unlinked\":";
    AppendEntry(out, e, true);
    out += "}\n";
  }
}

std::string ResultJson(const Result& result, bool with_history) {
  std::string out;
  AppendResultJson(out, result, with_history);
  return out;
}

}  // namespace flights
