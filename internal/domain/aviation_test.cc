/*
 * Pins the JSON form of telegram records and the validation of their bodies. The message tests
 * build a ParsedMessage, serialize it and compare either the exact text or the parsed object; the
 * body tests go through BodyJson, which needs no envelope. Key order counts as part of the format,
 * so Keys reads it from an ordered_json. Tables of cases cover the omission rules and the first
 * error that Validate reports.
 */
#include "internal/domain/aviation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace domain {
namespace {

using nlohmann::ordered_json;

const char kDepartureTelegram[] =
    "ZCZC QXA123 141230\nFF KLAXZQZX\n141229 KSFOZOZX\n"
    "(DEP-TST123-KSFO1225-KLAX)\nNNNN";

// Depends on ordered_json keeping the members in the order of the text; the default nlohmann::json
// sorts its keys, which would hide a change of order.
std::vector<std::string> Keys(const ordered_json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Sets neither SecondaryAddresses nor Comments, so 16 of the 18 possible keys are expected.
TEST(ParsedMessageJsonTest, DepartureExampleMemberByMember) {
  ParsedMessage m;
  m.Uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m.MessageID = "QXA123";
  m.DateTime = "141230";
  m.PriorityIndicator = "FF";
  m.PrimaryAddress = "KLAXZQZX";
  m.Originator = "KSFOZOZX";
  m.OriginatorDateTime = "141229";
  m.Category = "DEP";
  m.Body = "(DEP-TST123-KSFO1225-KLAX)\n";
  m.Content = kDepartureTelegram;
  DEP dep;
  dep.Category = "DEP";
  dep.AircraftID = "TST123";
  dep.DepartureAirport = "KSFO";
  dep.DepartureTime = "1225";
  dep.Destination = "KLAX";
  m.BodyData = dep;
  // The second argument is nanoseconds: 123456789 prints as .123456789, while 500000000 below
  // prints as .5 because trailing zeros are dropped.
  m.ReceivedAt = core::Instant(1723616964, 123456789);
  m.ParsedAt = core::Instant(1723616964, 500000000);
  m.Parsed = true;

  const std::string json = m.ToJson();
  // Looks for a real line feed byte; those in Body and Content must have been escaped.
  EXPECT_EQ(json.find('\n'), std::string::npos) << "compact, no line break";
  const auto obj = ordered_json::parse(json);
  EXPECT_EQ(Keys(obj),
            (std::vector<std::string>{
                "uuid", "messageId", "dateTime", "priorityIndicator",
                "primaryAddress", "originator", "originatorDateTime",
                "category", "Body", "content", "bodyData", "receivedAt",
                "parsedAt", "dispatchedAt", "needDispatch", "parsed"}));
  EXPECT_EQ(obj["uuid"], m.Uuid);
  EXPECT_EQ(obj["messageId"], "QXA123");
  EXPECT_EQ(obj["dateTime"], "141230");
  EXPECT_EQ(obj["priorityIndicator"], "FF");
  EXPECT_EQ(obj["primaryAddress"], "KLAXZQZX");
  EXPECT_EQ(obj["originator"], "KSFOZOZX");
  EXPECT_EQ(obj["originatorDateTime"], "141229");
  EXPECT_EQ(obj["category"], "DEP");
  EXPECT_EQ(obj["Body"], "(DEP-TST123-KSFO1225-KLAX)\n");
  EXPECT_EQ(obj["content"], kDepartureTelegram);
  // dump() keeps the member order, so this one comparison checks the keys, their order and their
  // values. The empty elapsed time stays, while the optional members left unset are absent.
  EXPECT_EQ(obj["bodyData"].dump(),
            R"({"category":"DEP","aircraft_id":"TST123",)"
            R"("departure_airport":"KSFO","departure_time":"1225",)"
            R"("destination":"KLAX","estimated_elapsed_time":""})");
  EXPECT_EQ(obj["receivedAt"], "2024-08-14T06:29:24.123456789Z");
  EXPECT_EQ(obj["parsedAt"], "2024-08-14T06:29:24.5Z");
  // DispatchedAt was never set; a default Instant prints as the first second of year 1, and the
  // member is not omitted.
  EXPECT_EQ(obj["dispatchedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(obj["needDispatch"], false);
  EXPECT_EQ(obj["parsed"], true);
  // Searches the raw JSON, since parsing turns the escape back into a line feed. In the raw
  // literal, \n is a backslash and an n.
  EXPECT_NE(json.find(R"("Body":"(DEP-TST123-KSFO1225-KLAX)\n")"),
            std::string::npos)
      << "line feeds appear as \\n";
}

// A record of which only the raw text and the identifier are known. The whole output is compared,
// which shows the two omission rules side by side: empty messageId, dateTime, priorityIndicator,
// primaryAddress and Body stay as "", while an empty originator or category disappears.
TEST(ParsedMessageJsonTest, EnvelopeFailureRecord) {
  ParsedMessage m = NewParsedMessage();
  m.Content = "hello";
  m.Uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(m.ToJson(),
            R"({"uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","messageId":"",)"
            R"("dateTime":"","priorityIndicator":"","primaryAddress":"",)"
            R"("Body":"","content":"hello",)"
            R"("receivedAt":"0001-01-01T00:00:00Z",)"
            R"("parsedAt":"0001-01-01T00:00:00Z",)"
            R"("dispatchedAt":"0001-01-01T00:00:00Z",)"
            R"("needDispatch":false,"parsed":false})");
}

TEST(ParsedMessageJsonTest, BodyFailureRecordAndOptionalMembers) {
  ParsedMessage m;
  m.MessageID = "QXA123";
  m.SecondaryAddresses = " EGLLZPZX";
  m.Body = "(CHG-ABC123-ZZAA-ZZBB)\n";
  m.Content = "raw";
  // The third argument is the offset in seconds, here -18000. The instant is the same as
  // 06:29:24Z, so the expected text reads 01:29:24-05:00.
  m.ParsedAt = core::Instant(1723616964, 0, -5 * 3600);
  m.Comments = "no matching pattern found for body: (CHG-ABC123-ZZAA-ZZBB)";
  const auto obj = ordered_json::parse(m.ToJson());
  EXPECT_EQ(obj["secondaryAddresses"], " EGLLZPZX") << "leading blank kept";
  EXPECT_FALSE(obj.contains("category"));
  // BodyData still holds std::monostate, so even the key has to be missing.
  EXPECT_FALSE(obj.contains("bodyData"));
  EXPECT_FALSE(obj.contains("originator"));
  EXPECT_EQ(obj["parsed"], false);
  EXPECT_EQ(obj["parsedAt"], "2024-08-14T01:29:24-05:00");
  EXPECT_EQ(obj["comments"], m.Comments);
  EXPECT_EQ(Keys(obj).back(), "comments");
}

TEST(ParsedMessageJsonTest, EscapingAndInvalidUtf8InTexts) {
  ParsedMessage m;
  // The length is given because the text ends in a NUL, at which the constructor without a length
  // would stop: 10 ASCII bytes, FF, the three bytes of U+2028 and the NUL make 15.
  m.Content = std::string("ZCZC <A&B>\xFF\xE2\x80\xA8\0", 15);
  const std::string json = m.ToJson();
  EXPECT_NE(json.find(R"("content":"ZCZC \u003cA\u0026B\u003e)"
                      "\xEF\xBF\xBD"
                      R"(\u2028\u0000")"),
            std::string::npos)
      << json;
  const auto obj = ordered_json::parse(json);
  // One invalid byte became three, so 15 - 1 + 3 = 17. The other characters come back unchanged
  // after parsing.
  EXPECT_EQ(obj["content"],
            std::string("ZCZC <A&B>\xEF\xBF\xBD\xE2\x80\xA8\0", 17));
}

TEST(ParsedMessageTest, ToString) {
  ParsedMessage m;
  // Both blanks are written even when the three parts are empty.
  EXPECT_EQ(m.ToString(), "  ");
  m.MessageID = "QXA123";
  m.Category = "FPL";
  m.Originator = "KSFOZOZX";
  EXPECT_EQ(m.ToString(), "QXA123 FPL KSFOZOZX");
}

// Returns an empty string for a body without a record, which is not JSON; callers that parse the
// result must pass a real record.
std::string BodyJson(const BodyRecord& body) {
  std::string out;
  core::JsonWriter w(out);
  WriteBodyJson(w, body);
  return out;
}

TEST(BodyRecordJsonTest, OmissionRules) {
  // Fills just the seven optional members. The sixteen required ones stay empty and are written
  // all the same, so 23 keys are expected, with the optional ones at their places among the others
  // rather than at the end.
  FPL full_fpl;
  full_fpl.ReferenceData = "R";
  full_fpl.AlternateAirport = "ZZCC";
  full_fpl.OtherInfo = "PBN/A1";
  full_fpl.SupplementaryInfo = "S";
  full_fpl.Register = "B1234";
  full_fpl.RerouteInformation = "PNT2";
  full_fpl.Remarks = "TEST";
  DLA dla;
  dla.Category = "DLA";
  // Without an arrival time the key is left out, as the empty DLA case shows.
  dla.ArrivalTime = "1030";
  struct Case {
    const char* name;
    BodyRecord body;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"empty FPL keeps its sixteen required keys",
       FPL{},
       {"category", "flight_number", "aircraft_id", "ssr_mode_and_code",
        "flight_rules_and_type", "cruising_speed_and_level",
        "departure_airport", "departure_time", "route",
        "destination_and_total_time", "estimated_arrival_time", "pbn",
        "navigation_equipment", "estimated_elapsed_time", "selcal_code",
        "performance_category"}},
      {"FPL optional keys in table order",
       full_fpl,
       {"category",
        "flight_number",
        "reference_data",
        "aircraft_id",
        "ssr_mode_and_code",
        "flight_rules_and_type",
        "cruising_speed_and_level",
        "departure_airport",
        "departure_time",
        "route",
        "destination_and_total_time",
        "alternate_airport",
        "other_info",
        "supplementary_info",
        "estimated_arrival_time",
        "pbn",
        "navigation_equipment",
        "estimated_elapsed_time",
        "selcal_code",
        "register",
        "performance_category",
        "reroute_information",
        "remarks"}},
      {"DEP without optional parts has six keys",
       DEP{},
       {"category", "aircraft_id", "departure_airport", "departure_time",
        "destination", "estimated_elapsed_time"}},
      {"ARR always has all ten keys",
       ARR{},
       {"category", "aircraft_id", "ssr_mode_and_code", "departure_airport",
        "departure_time", "arrival_airport", "arrival_time",
        "estimated_elapsed_time", "alternate_airport", "other_info"}},
      {"empty DLA",
       DLA{},
       {"category", "aircraft_id", "departure_airport", "arrival_airport"}},
      {"DLA arrival time under estimated_elapsed_time",
       dla,
       {"category", "aircraft_id", "departure_airport", "arrival_airport",
        "estimated_elapsed_time"}},
      {"CNL",
       CNL{},
       {"category", "aircraft_id", "departure_airport", "destination_airport"}},
  };
  for (const auto& c : cases) {
    // Every case fails at the same source line, so the trace names the one concerned.
    SCOPED_TRACE(c.name);
    const auto obj = ordered_json::parse(BodyJson(c.body));
    EXPECT_EQ(Keys(obj), c.keys);
  }
  // The table compares keys alone; this checks that the value under the key is the arrival time.
  EXPECT_EQ(ordered_json::parse(BodyJson(dla))["estimated_elapsed_time"],
            "1030");
  EXPECT_EQ(BodyJson(BodyRecord{}), "");
}

// The members only the field-reading profile fills come last and only when
// set; a modification lists its amendments in order.
TEST(BodyRecordJsonTest, ProfileMembersAndModification) {
  ARR arr;
  arr.DateOfFlight = "261220";
  arr.MessageNumber = "A/B001";
  arr.ReferenceData = "A/B000";
  arr.PlannedDestination = "KJFK";
  arr.ArrivalAerodromeName = "NORTH FIELD";
  DEP dep;
  dep.DateOfFlight = "261220";
  FPL fpl;
  fpl.MessageNumber = "A/B001";
  // Returns the last five keys, or all of them if there are fewer. An ARR with its five profile
  // members has 15 keys, so the ten fixed ones are cut off.
  const auto keys = [](const BodyRecord& b) {
    const std::vector<std::string> all = Keys(ordered_json::parse(BodyJson(b)));
    return std::vector<std::string>(
        all.end() - std::min<std::size_t>(5, all.size()), all.end());
  };
  EXPECT_EQ(keys(arr), (std::vector<std::string>{
                           "date_of_flight", "message_number", "reference_data",
                           "planned_destination", "arrival_aerodrome_name"}));
  // A DEP with one profile member has seven keys, so the five returned include fixed ones; only
  // the last is compared.
  EXPECT_EQ(keys(dep).back(), "date_of_flight");
  EXPECT_EQ(keys(fpl).back(), "message_number");

  CHG chg;
  chg.Category = "CHG";
  chg.AircraftID = "ABC123";
  chg.DepartureAirport = "EGLL";
  chg.DestinationAirport = "KJFK";
  // The other required fields are set by now, so the missing amendments are what is reported.
  EXPECT_EQ(chg.Validate().error().Message(), "amendments are required");
  // The angle brackets check that strings nested in the array are escaped like top-level ones.
  chg.Amendments = {{"9", "B738/M"}, {"18", "RMK/<NEW>"}};
  chg.MessageNumber = "A/B016";
  EXPECT_TRUE(chg.Validate().has_value());
  EXPECT_EQ(
      BodyJson(chg),
      R"({"category":"CHG","aircraft_id":"ABC123","departure_airport":"EGLL",)"
      R"("destination_airport":"KJFK","amendments":[{"field":"9","value":)"
      R"("B738/M"},{"field":"18","value":"RMK/\u003cNEW\u003e"}],)"
      R"("message_number":"A/B016"})");
  // An empty list is written as [] rather than omitted, unlike the empty message number.
  EXPECT_EQ(BodyJson(CHG{}),
            R"({"category":"","aircraft_id":"","departure_airport":"",)"
            R"("destination_airport":"","amendments":[]})");
}

TEST(BodyRecordValidateTest, FirstMissingFieldDecides) {
  // Fills the fifteen required fields and leaves Category empty, so the complete FPL case also
  // proves that Validate does not ask for it.
  FPL fpl_all;
  for (std::string* f :
       {&fpl_all.FlightNumber, &fpl_all.AircraftID, &fpl_all.SSRModeAndCode,
        &fpl_all.FlightRulesAndType, &fpl_all.CruisingSpeedAndLevel,
        &fpl_all.DepartureAirport, &fpl_all.DepartureTime, &fpl_all.Route,
        &fpl_all.DestinationAndTotalTime, &fpl_all.EstimatedArrivalTime,
        &fpl_all.PBN, &fpl_all.NavigationEquipment,
        &fpl_all.EstimatedElapsedTime, &fpl_all.SELCALCode,
        &fpl_all.PerformanceCategory}) {
    *f = "X";
  }
  // With the fourteen fields before it present, the error can only name the last one.
  FPL fpl_no_per = fpl_all;
  fpl_no_per.PerformanceCategory.clear();
  FPL fpl_space;
  // Validate tests for emptiness without trimming, so a blank passes and the next field, the
  // aircraft id, is reported.
  fpl_space.FlightNumber = " ";

  // These records are filled by position, so the values depend on the order in which the structs
  // declare their members. In the ARR below, the empty fifth value is DepartureTime.
  DEP dep_parsed{"DEP", "ABC123", "A1234", "ZZAA", "0800", "ZZBB",
                 "",    "",       "",      "",     "",     ""};
  ARR arr_parsed{"ARR", "ABC123", "A1234", "ZZAA", "", "ZZBB", "0955", "",
                 "",    "",       "",      "",     "", "",     ""};
  CNL cnl_no_dep{"CNL", "ABC123", "", "ZZBB", "", "", "", ""};
  DLA dla_ok{"DLA", "ABC123", "", "ZZAA", "", "ZZBB", "", "", "", "", ""};

  struct Case {
    const char* name;
    core::Status got;
    const char* want;  // nullptr: success
  };
  const Case cases[] = {
      {"empty FPL ignores its category", FPL{}.Validate(),
       "flight number is required"},
      {"space counts as present", fpl_space.Validate(),
       "aircraft id is required"},
      {"FPL last field", fpl_no_per.Validate(),
       "performance category is required"},
      {"complete FPL", fpl_all.Validate(), nullptr},
      {"empty DEP", DEP{}.Validate(), "telegram category is required"},
      {"DEP as parsed has no elapsed time", dep_parsed.Validate(),
       "estimated elapsed time is required"},
      {"empty ARR", ARR{}.Validate(), "category is required"},
      {"ARR as parsed has no departure time", arr_parsed.Validate(),
       "departure time is required"},
      {"empty DLA", DLA{}.Validate(), "telegram category is required"},
      {"DLA with required fields", dla_ok.Validate(), nullptr},
      {"empty CNL", CNL{}.Validate(), "telegram category is required"},
      {"CNL without departure airport", cnl_no_dep.Validate(),
       "departure airport is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want == nullptr) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // success.
      EXPECT_TRUE(c.got.has_value()) << c.got.error().Message();
    } else {
      // ASSERT leaves the test here, because the lines below call error(), which needs a failed
      // status.
      ASSERT_FALSE(c.got.has_value());
      EXPECT_EQ(c.got.error().Message(), c.want);
      // A missing field is an error of its own and wraps no other.
      EXPECT_EQ(c.got.error().Cause(), nullptr);
    }
  }
}

}  // namespace
}  // namespace domain
