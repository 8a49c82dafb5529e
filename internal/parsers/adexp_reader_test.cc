/*
 * Checks how ADEXP messages are read, mostly from a whole telegram through ParseIcao to the JSON a
 * consumer gets, and at the end directly on the reader's own functions. The tests per title are
 * tables of ReadCase rows that ExpectRead parses, serialises and compares member by member; the
 * update and reply messages share one tail of fields and its JSON. Where the reader has a faster
 * path than the shared ICAO helpers, the expected result is computed with those helpers, so the
 * two must agree. The example telegrams are opened by relative path, so the tests have to run from
 * the repository root.
 */
#include "internal/parsers/adexp_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/parsers/adexp_test_util.h"
#include "internal/parsers/icao_heading.h"
#include "internal/parsers/icao_parser.h"

namespace parsers {
namespace {

using nlohmann::json;

// Expected members of the body data, or "@key" for a member of the record
// itself. A value that starts with "{" or "[" is compared as JSON;
// kAbsent asks for the member to be left out.
constexpr const char* kAbsent = "<absent>";
using Members = std::vector<std::pair<std::string, std::string>>;

// One telegram and what its parse must give. Members not listed in `want` go unchecked, so a row
// names just the ones it is about.
struct ReadCase {
  std::string name;
  std::string raw;
  // Compared with the Category of the parsed message. The "category" member inside the body data
  // is a separate value and needs its own entry in `want`.
  std::string category;
  Members want;
};

// Parses the telegram once, writes the result as JSON and reads that back, so the member names and
// the leaving out of empty members are tested along with the values.
void ExpectRead(const ReadCase& c) {
  SCOPED_TRACE(c.name);
  const domain::ParsedMessage msg = ParseIcao(c.raw);
  // A failed ASSERT returns from this helper alone: the caller's loop goes on with its next row,
  // and Comments gives the reason the parse failed.
  ASSERT_TRUE(msg.Parsed) << msg.Comments;
  EXPECT_EQ(msg.Category, c.category);
  // The text form of a UUID: 32 hexadecimal digits and 4 hyphens. The value differs from run to
  // run, so its length is what can be compared.
  EXPECT_EQ(msg.Uuid.size(), 36u);
  const json rec = json::parse(msg.ToJson());
  for (const auto& [key, value] : c.want) {
    // "@Body" is looked up as rec["Body"], while "route" is looked up as rec["bodyData"]["route"].
    const bool top = key[0] == '@';
    const json& obj = top ? rec : rec["bodyData"];
    const std::string name = top ? key.substr(1) : key;
    SCOPED_TRACE(name);
    // Absent and empty are different expectations: kAbsent wants no such member, while "" wants
    // the member present with an empty string, as ssr_mode_and_code of the IACH row does.
    if (value == kAbsent) {
      EXPECT_FALSE(obj.contains(name)) << obj.dump();
      continue;
    }
    // Must come before the lookups below: `obj` is const, and the const operator[] of
    // nlohmann::json requires the key to exist instead of adding it.
    ASSERT_TRUE(obj.contains(name)) << obj.dump();
    // JSON comparison ignores white space and the order of object keys but not the order of array
    // elements. It is also an exact match, so an "adexp" entry has to list every field of its
    // message. An empty value has '\0' at index 0 and falls through to the string comparison.
    if (value[0] == '{' || value[0] == '[') {
      EXPECT_EQ(obj[name], json::parse(value)) << obj[name].dump();
    } else {
      // get<std::string>() throws when the member is not a JSON string, so a list or an object
      // must be expected in its "{" or "[" form.
      EXPECT_EQ(obj[name].get<std::string>(), value);
    }
  }
}

// A flight plan as IFPS sends it, with a structured field, two lists,
// items of field 18, a keyword given twice and one this reader does not
// know.
const char kIfpl[] =
    "-TITLE IFPL\n"
    "-REFDATA -SENDER -FAC EBBUZXZQ -RECVR -FAC EBSZZXZQ -SEQNUM 006\n"
    "-BEGIN ADDR -FAC EGLLZPZX -FAC LFPGZPZX -END ADDR\n"
    "-ARCID ABC123 -SSRCODE A4621\n"
    "-ADEP LFPG -ADES EGLL -EOBT 2350 -EOBD 241231 -FILTIM 312110\n"
    "-IFPLID AA12345678 -ARCTYP A320 -WKTRC M -FLTRUL I -FLTTYP S\n"
    "-CEQPT SDE2E3FGHIJ1RWY -SEQPT LB1 -SPEED N0450 -RFL F350\n"
    "-ROUTE N0450F350 DCT ABCDE\n  DCT\n"
    "-TTLEET 0105 -ALTRNT1 EGKK\n"
    "-BEGIN RTEPTS -PT -PTID LFPG -ETO 241231235000\n"
    "-PT -PTID ABCDE -FL F350 -ETO 250101000500 -END RTEPTS\n"
    "-PBN A1B1 -REG FABCD -EETFIR EGTT 0020 -EETFIR EISN 0045\n"
    "-SEL ABCD -RMK TEST FLIGHT -XYZZY KEPT AS IS -SRC FPL";

// The same plan in its ICAO form.
const char kFpl[] =
    "(FPL-ABC123/A4621-IS\n-A320/M-SDE2E3FGHIJ1RWY/LB1\n-LFPG2350\n"
    "-N0450F350 DCT ABCDE DCT\n-EGLL0105 EGKK\n"
    "-PBN/A1B1 DOF/241231 REG/FABCD EET/EGTT0020 EISN0045 SEL/ABCD "
    "RMK/TEST FLIGHT)";

// Covers the three titles that CategoryOf maps to FPL, each in a different wrapping: in an
// envelope, in parentheses, and after a line that belongs to no message.
TEST(AdexpParseTest, FlightPlanTitles) {
  // The rows take speed and level from different places. The first splits ROUTE "N0450F350 DCT
  // ABCDE DCT" after its first word; the second has no such word in ROUTE and joins SPEED N0420
  // and RFL F240 to N0420F240; the third joins MACH M084 and RFL F370 to M084F370. EOBD becomes
  // the DOF item, so the IACH row has "DOF/250102" as its whole field 18, and the IAPL row,
  // without EOBD, has neither other_info nor date_of_flight.
  const ReadCase cases[] = {
      {"IFPL in an envelope: envelope, plan members, IFPS data, every field",
       Envelope(kIfpl),
       "FPL",
       {{"@messageId", "QXA123"},
        {"@primaryAddress", "EGLLZPZX"},
        {"@secondaryAddresses", " LFPGZPZX"},
        {"@originator", "EUCHZMFP"},
        {"@originatorDateTime", "312110"},
        {"@Body", std::string(kIfpl).replace(std::string(kIfpl).find("\n  DCT"),
                                             6, "\nDCT") +
                      "\n"},
        {"category", "FPL"},
        {"flight_number", "ABC123"},
        {"aircraft_id", "A320/M"},
        {"ssr_mode_and_code", "SDE2E3FGHIJ1RWY/LB1"},
        {"flight_rules_and_type", "IS"},
        {"cruising_speed_and_level", "N0450F350"},
        {"departure_airport", "LFPG"},
        {"departure_time", "2350"},
        {"route", "DCT ABCDE DCT"},
        {"destination_and_total_time", "EGLL0105"},
        {"alternate_airport", "EGKK"},
        {"other_info",
         "PBN/A1B1 DOF/241231 REG/FABCD EET/EGTT0020 EISN0045 SEL/ABCD "
         "RMK/TEST FLIGHT"},
        {"estimated_elapsed_time", "EGTT0020 EISN0045"},
        {"register", "FABCD"},
        {"remarks", "TEST FLIGHT"},
        {"date_of_flight", "241231"},
        {"adexp_title", "IFPL"},
        {"ifplid", "AA12345678"},
        {"filing_time", "312110"},
        {"eobd", "241231"},
        {"source", "FPL"},
        {"adexp",
         R"({"TITLE":"IFPL",
             "REFDATA":{"SENDER":{"FAC":"EBBUZXZQ"},
                        "RECVR":{"FAC":"EBSZZXZQ"},"SEQNUM":"006"},
             "ADDR":["EGLLZPZX","LFPGZPZX"],
             "ARCID":"ABC123","SSRCODE":"A4621","ADEP":"LFPG","ADES":"EGLL",
             "EOBT":"2350","EOBD":"241231","FILTIM":"312110",
             "IFPLID":"AA12345678","ARCTYP":"A320","WKTRC":"M",
             "FLTRUL":"I","FLTTYP":"S","CEQPT":"SDE2E3FGHIJ1RWY",
             "SEQPT":"LB1","SPEED":"N0450","RFL":"F350",
             "ROUTE":"N0450F350 DCT ABCDE DCT","TTLEET":"0105",
             "ALTRNT1":"EGKK",
             "RTEPTS":[{"PTID":"LFPG","ETO":"241231235000"},
                       {"PTID":"ABCDE","FL":"F350","ETO":"250101000500"}],
             "PBN":"A1B1","REG":"FABCD",
             "EETFIR":["EGTT 0020","EISN 0045"],
             "SEL":"ABCD","RMK":"TEST FLIGHT","XYZZY":"KEPT AS IS",
             "SRC":"FPL"})"}}},
      {"IACH bare, in parentheses, route without speed and level",
       "(-TITLE IACH -ARCID XYZ9 -ADEP EDDM -EOBT 0742 -EOBD 250102 "
       "-ADES LOWW -TTLEET 0050 -ARCTYP 2F16 -WKTRC M -FLTRUL V -FLTTYP M "
       "-SPEED N0420 -RFL F240 -ROUTE DCT MAH -BEGIN EQCST -EQPT W/EQ "
       "-EQPT Y/NO -END EQCST -ORIGIN -NETWORKTYPE AFTN -FAC EDDMYOYX "
       "-ZZNEW 1)",
       "FPL",
       {{"@primaryAddress", ""},
        {"@Body",
         "(-TITLE IACH -ARCID XYZ9 -ADEP EDDM -EOBT 0742 -EOBD 250102 "
         "-ADES LOWW -TTLEET 0050 -ARCTYP 2F16 -WKTRC M -FLTRUL V -FLTTYP M "
         "-SPEED N0420 -RFL F240 -ROUTE DCT MAH -BEGIN EQCST -EQPT W/EQ "
         "-EQPT Y/NO -END EQCST -ORIGIN -NETWORKTYPE AFTN -FAC EDDMYOYX "
         "-ZZNEW 1)\n"},
        {"aircraft_id", "2F16/M"},
        {"flight_rules_and_type", "VM"},
        {"cruising_speed_and_level", "N0420F240"},
        {"route", "DCT MAH"},
        {"ssr_mode_and_code", ""},
        {"other_info", "DOF/250102"},
        {"adexp_title", "IACH"},
        {"ifplid", kAbsent},
        {"adexp",
         R"({"TITLE":"IACH","ARCID":"XYZ9","ADEP":"EDDM","EOBT":"0742",
             "EOBD":"250102","ADES":"LOWW","TTLEET":"0050","ARCTYP":"2F16",
             "WKTRC":"M","FLTRUL":"V","FLTTYP":"M","SPEED":"N0420",
             "RFL":"F240","ROUTE":"DCT MAH","EQCST":["W/EQ","Y/NO"],
             "ORIGIN":{"NETWORKTYPE":"AFTN","FAC":"EDDMYOYX"},
             "ZZNEW":"1"})"}}},
      {"IAPL after a log prefix line, MACH instead of SPEED",
       "rx 10:00:01\n-TITLE IAPL -ARCID ABC1 -ADEP EGLL -EOBT 1000 "
       "-ADES KJFK -TTLEET 0730 -ARCTYP B77W -WKTRC H -FLTRUL I "
       "-MACH M084 -RFL F370 -ROUTE DCT NAT -BEGIN ADDR -FAC KZNYZQZX "
       "-END ADDR -MSGREF -SENDER -FAC EGZYIFPS -SEQNUM 12 -OLDX Y\n",
       "FPL",
       {{"cruising_speed_and_level", "M084F370"},
        {"flight_rules_and_type", "I"},
        {"adexp_title", "IAPL"},
        {"date_of_flight", kAbsent},
        {"other_info", kAbsent},
        {"adexp",
         R"({"TITLE":"IAPL","ARCID":"ABC1","ADEP":"EGLL","EOBT":"1000",
             "ADES":"KJFK","TTLEET":"0730","ARCTYP":"B77W","WKTRC":"H",
             "FLTRUL":"I","MACH":"M084","RFL":"F370","ROUTE":"DCT NAT",
             "ADDR":["KZNYZQZX"],
             "MSGREF":{"SENDER":{"FAC":"EGZYIFPS"},"SEQNUM":"12"},
             "OLDX":"Y"})"}}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);
}

// The IFPS data and a structured field, a list and an unknown field that
// every update message below carries.
const char kTail[] =
    " -IFPLID AA12345678 -FILTIM 312140 -SRC RPL"
    " -REFDATA -SENDER -FAC EUCHZMFP -SEQNUM 007"
    " -BEGIN ADDR -FAC EGLLZPZX -END ADDR -QQQ UNKNOWN FIELD";
// The members that kTail adds to "adexp", to be changed together with it. The text closes the
// object but does not open it, so it is valid JSON only behind the head that Adexp() puts before
// it.
const char kTailJson[] =
    R"("IFPLID":"AA12345678","FILTIM":"312140","SRC":"RPL",
       "REFDATA":{"SENDER":{"FAC":"EUCHZMFP"},"SEQNUM":"007"},
       "ADDR":["EGLLZPZX"],"QQQ":"UNKNOWN FIELD"})";

// Builds the full "adexp" object of a message that ends in kTail. `json_head` holds the message's
// own members without braces or a final comma, and must not be empty, since a comma always follows
// it. The result starts with "{", which makes ExpectRead compare it as JSON.
std::string Adexp(const std::string& json_head) {
  return "{" + json_head + "," + kTailJson;
}

// ReadChg adds amendments in the fixed order 8, 9, 10, 15, 16, 18, and the expected array depends
// on that order. The first row has no FLTRUL, CEQPT, TTLEET or alternate, so 9, 15 and 18 remain.
// Its RFL stands before SPEED in the message, yet field 15 reads "N0450F370 ...", because fields
// are looked up by name. The second row gives no EOBD and no item of field 18, and its amendments
// are present as an empty array.
TEST(AdexpParseTest, ModificationTitle) {
  const ReadCase cases[] = {
      {"ICHG: the plan fields it gives become amendments",
       Envelope(std::string("-TITLE ICHG -ARCID ABC123 -ADEP LFPG -ADES EGLL "
                            "-EOBT 2350 -EOBD 241231 -RFL F370 -SPEED N0450 "
                            "-ROUTE DCT ABCDE DCT -ARCTYP A321 -WKTRC M "
                            "-RMK NEW ROUTE") +
                kTail),
       "CHG",
       {{"category", "CHG"},
        {"aircraft_id", "ABC123"},
        {"departure_airport", "LFPG"},
        {"departure_time", "2350"},
        {"destination_airport", "EGLL"},
        {"date_of_flight", "241231"},
        {"other_info", "DOF/241231 RMK/NEW ROUTE"},
        {"amendments",
         R"([{"field":"9","value":"A321/M"},
             {"field":"15","value":"N0450F370 DCT ABCDE DCT"},
             {"field":"18","value":"DOF/241231 RMK/NEW ROUTE"}])"},
        {"adexp_title", "ICHG"},
        {"ifplid", "AA12345678"},
        {"filing_time", "312140"},
        {"source", "RPL"},
        {"adexp", Adexp(R"("TITLE":"ICHG","ARCID":"ABC123","ADEP":"LFPG",
                  "ADES":"EGLL","EOBT":"2350","EOBD":"241231",
                  "RFL":"F370","SPEED":"N0450","ROUTE":"DCT ABCDE DCT",
                  "ARCTYP":"A321","WKTRC":"M","RMK":"NEW ROUTE")")}}},
      {"ICHG of the key alone: no amendment",
       std::string("-TITLE ICHG -ARCID ABC123 -ADEP LFPG -ADES EGLL "
                   "-EOBT 2350") +
           kTail,
       "CHG",
       {{"amendments", "[]"}, {"date_of_flight", kAbsent}}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);
}

// EOBT is required here and goes to new_departure_time, and EOBD gives the date: 0040 on 250101.
// The record takes no earlier time from the message.
TEST(AdexpParseTest, DelayTitle) {
  const ReadCase cases[] = {
      {"IDLA: EOBT and EOBD are the new ones",
       Envelope(std::string("-TITLE IDLA -ARCID ABC123 -SSRCODE A4621 "
                            "-ADEP LFPG -ADES EGLL -EOBT 0040 -EOBD 250101") +
                kTail),
       "DLA",
       {{"aircraft_id", "ABC123"},
        {"ssr_mode_and_code", "A4621"},
        {"departure_airport", "LFPG"},
        {"new_departure_time", "0040"},
        {"arrival_airport", "EGLL"},
        {"date_of_flight", "250101"},
        {"eobd", "250101"},
        {"adexp", Adexp(R"("TITLE":"IDLA","ARCID":"ABC123","SSRCODE":"A4621",
                  "ADEP":"LFPG","ADES":"EGLL","EOBT":"0040",
                  "EOBD":"250101")")}}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);
}

// The CNL record takes no departure time and no aircraft type, so EOBT 0040 and ARCTYP A320 show
// up in "adexp" alone. ReadCnl ignores what Other() returns, which is why other_info is
// "DOF/250101" even though field 18 holds nothing but the date.
TEST(AdexpParseTest, CancellationTitle) {
  const ReadCase cases[] = {
      {"ICNL",
       Envelope(std::string("-TITLE ICNL -ARCID ABC123 -ADEP LFPG -ADES EGLL "
                            "-EOBT 0040 -EOBD 250101 -ARCTYP A320") +
                kTail),
       "CNL",
       {{"aircraft_id", "ABC123"},
        {"departure_airport", "LFPG"},
        {"destination_airport", "EGLL"},
        {"date_of_flight", "250101"},
        {"other_info", "DOF/250101"},
        {"ifplid", "AA12345678"},
        {"adexp", Adexp(R"("TITLE":"ICNL","ARCID":"ABC123","ADEP":"LFPG",
                  "ADES":"EGLL","EOBT":"0040","EOBD":"250101",
                  "ARCTYP":"A320")")}}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);
}

// ReadDep picks the time before it checks field 13: ATD 0052 wins over EOBT 0040 when both are
// given. The date of flight comes from EOBD, not from ADD.
TEST(AdexpParseTest, DepartureTitle) {
  const ReadCase cases[] = {
      {"IDEP with ATD: the departure time is the actual one",
       Envelope(std::string("-TITLE IDEP -ARCID ABC123 -ADEP LFPG -ADES EGLL "
                            "-EOBT 0040 -EOBD 250101 -ADD 250101 -ATD 0052") +
                kTail),
       "DEP",
       {{"aircraft_id", "ABC123"},
        {"departure_airport", "LFPG"},
        {"departure_time", "0052"},
        {"destination", "EGLL"},
        {"date_of_flight", "250101"},
        {"adexp", Adexp(R"("TITLE":"IDEP","ARCID":"ABC123","ADEP":"LFPG",
                  "ADES":"EGLL","EOBT":"0040","EOBD":"250101",
                  "ADD":"250101","ATD":"0052")")}}},
      {"IDEP without ATD: EOBT",
       std::string("-TITLE IDEP -ARCID ABC123 -ADEP LFPG -ADES EGLL "
                   "-EOBT 0040") +
           kTail,
       "DEP",
       {{"departure_time", "0040"}}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);
}

// planned_destination depends on comparing ADES with the arrival aerodrome. EGLL against EGLL
// leaves it out; in the second row ADARRZ makes the arrival aerodrome ZZZZ, which differs from
// EGLL, so EGLL is kept as the planned destination and the place name goes to
// arrival_aerodrome_name.
TEST(AdexpParseTest, ArrivalTitle) {
  const ReadCase cases[] = {
      {"IARR at the destination",
       Envelope(std::string("-TITLE IARR -ARCID ABC123 -ADEP LFPG -ADES EGLL "
                            "-EOBT 0040 -EOBD 250101 -ADARR EGLL -ATA 0151 "
                            "-ADA 250101") +
                kTail),
       "ARR",
       {{"aircraft_id", "ABC123"},
        {"departure_airport", "LFPG"},
        {"departure_time", "0040"},
        {"arrival_airport", "EGLL"},
        {"arrival_time", "0151"},
        {"planned_destination", kAbsent},
        {"adexp", Adexp(R"("TITLE":"IARR","ARCID":"ABC123","ADEP":"LFPG",
                  "ADES":"EGLL","EOBT":"0040","EOBD":"250101",
                  "ADARR":"EGLL","ATA":"0151","ADA":"250101")")}}},
      {"IARR diverted to a place without indicator",
       std::string("-TITLE IARR -ARCID ABC123 -ADEP LFPG -ADES EGLL "
                   "-ADARRZ NORTH FIELD -ATA 0201") +
           kTail,
       "ARR",
       {{"arrival_airport", "ZZZZ"},
        {"arrival_aerodrome_name", "NORTH FIELD"},
        {"planned_destination", "EGLL"}}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);
}

// Replies skip the field checks: ReadMessageInto fills an AdexpReply straight from the fields, so
// these messages read without ADEP, ADES or EOBT. COMMENT, given once, is a string, while ERROR,
// given twice, is an array in message order.
TEST(AdexpParseTest, ReplyTitles) {
  const ReadCase cases[] = {
      {"ACK",
       Envelope(std::string("-TITLE ACK -MSGREF -SENDER -FAC EUCHZMFP "
                            "-RECVR -FAC EGLLZPZX -SEQNUM 006 -ARCID ABC123") +
                kTail),
       "ADEXP-ACK",
       {{"category", "ADEXP-ACK"},
        {"adexp_title", "ACK"},
        {"ifplid", "AA12345678"},
        {"adexp", Adexp(R"("TITLE":"ACK",
                  "MSGREF":{"SENDER":{"FAC":"EUCHZMFP"},
                            "RECVR":{"FAC":"EGLLZPZX"},"SEQNUM":"006"},
                  "ARCID":"ABC123")")}}},
      {"MAN",
       std::string("-TITLE MAN -ARCID ABC123 -COMMENT REFERRED") + kTail,
       "ADEXP-MAN",
       {{"category", "ADEXP-MAN"},
        {"adexp",
         Adexp(R"("TITLE":"MAN","ARCID":"ABC123","COMMENT":"REFERRED")")}}},
      {"REJ with its errors",
       std::string("-TITLE REJ -ARCID ABC123 -ERROR ROUTE NOT AVAILABLE "
                   "-ERROR EOBT IN THE PAST") +
           kTail,
       "ADEXP-REJ",
       {{"category", "ADEXP-REJ"},
        {"adexp", Adexp(R"("TITLE":"REJ","ARCID":"ABC123",
                  "ERROR":["ROUTE NOT AVAILABLE","EOBT IN THE PAST"])")}}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);
}

// A consumer reads a plan the same way whichever form it came in: every
// member of the ICAO form's body data has the same value in the ADEXP
// form's, which only adds its own.
TEST(AdexpParseTest, FlightPlanAgreesWithItsIcaoForm) {
  // Both forms get the same envelope, so the body data differs only through the form of the
  // message.
  const domain::ParsedMessage adexp = ParseIcao(Envelope(kIfpl));
  const domain::ParsedMessage icao = ParseIcao(Envelope(kFpl));
  ASSERT_TRUE(adexp.Parsed) << adexp.Comments;
  ASSERT_TRUE(icao.Parsed) << icao.Comments;
  const json a = json::parse(adexp.ToJson())["bodyData"];
  const json i = json::parse(icao.ToJson())["bodyData"];
  // other_info is compared as plain text, so kFpl has to list its items in the order the ADEXP
  // reader writes them: PBN, DOF, REG, EET, SEL, RMK.
  for (const auto& [key, value] : i.items()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(a.contains(key));
    EXPECT_EQ(a[key], value);
  }
  std::vector<std::string> added;
  for (const auto& [key, value] : a.items()) {
    if (!i.contains(key)) added.push_back(key);
  }
  // nlohmann::json iterates object keys in sorted order, so this list must stay alphabetical. A
  // new member that only the ADEXP form gives has to be added here.
  EXPECT_EQ(added,
            (std::vector<std::string>{"adexp", "adexp_title", "eobd",
                                      "filing_time", "ifplid", "source"}));
}

// The message that starts first is read: an ICAO-form message whose
// remarks quote a title stays an ICAO message, and "-TITLE" inside a line
// starts none.
TEST(AdexpParseTest, OnlyATitleAtALineStartOrAfterAParenthesis) {
  // The quoted "-TITLE ICNL" does stand at a line start, where adexp::FindMessage would accept it.
  // The message is read as ICAO because "(CNL-" comes earlier in the telegram.
  const domain::ParsedMessage quoted = ParseIcao(
      Envelope("(CNL-ABC123-LFPG0040-EGLL-RMK/SEE\n-TITLE ICNL ABOVE)"));
  EXPECT_EQ(quoted.Category, "CNL");
  EXPECT_TRUE(quoted.Parsed) << quoted.Comments;
  EXPECT_EQ(quoted.Body.substr(0, 4), "(CNL");
  // Guards the std::get below, which throws when the variant holds another type.
  ASSERT_TRUE(std::holds_alternative<domain::CNL>(quoted.BodyData));
  EXPECT_TRUE(std::get<domain::CNL>(quoted.BodyData).Adexp.empty());
  // Going back over the blank before "-TITLE" reaches ":", which is neither "(" nor a line break,
  // so the title is passed over and no other one follows.
  const domain::ParsedMessage inline_title =
      ParseIcao("note: -TITLE IFPL -ARCID ABC123\n");
  EXPECT_FALSE(inline_title.Parsed);
  EXPECT_EQ(inline_title.Comments, "no ATS message found");
}

// Where the message ends and how its lines are trimmed is found in one
// pass over the telegram, 64 bytes at a time: the Body is the shared
// trimming of the text up to the shared end, wherever the line breaks
// fall and whatever stands at them.
TEST(AdexpParseTest, BodyAsTheLinesTrimmedWhereverTheyFall) {
  // `after` is what follows the message and must not reach Body, such as the "-ADES X" line behind
  // the ETX. The rows with blanks, carriage returns, empty lines or a control byte beside a line
  // feed are those where the text cannot be copied as it stands.
  const struct {
    std::string name;
    std::string message;
    std::string after;
  } cases[] = {
      {"plain lines", "-TITLE ICNL -ARCID ABC123\n-ADEP LFPG -ADES EGLL",
       "\nNNNN\n"},
      {"blanks at line ends", "-TITLE ICNL -ARCID ABC123 \n\t-ADEP LFPG\n",
       "\nNNNN\n"},
      {"carriage returns", "-TITLE ICNL -ARCID ABC123\r\n-ADEP LFPG\r\n",
       "\r\n \tNNNN\r\n"},
      {"blank lines", "-TITLE ICNL -ARCID ABC123\n\n\n-ADEP LFPG", "\n\nNNNN"},
      {"ETX", "-TITLE ICNL -ARCID ABC123\n-ADEP LFPG", "\x03\n-ADES X\nNNNN"},
      {"no end", "-TITLE ICNL -ARCID ABC123\n-ADEP LFPG \n", ""},
      {"control byte at a line end", "-TITLE ICNL -ARCID ABC\x01\n-ADEP X",
       "\nNNNN\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The padding moves the title from offset 39 of the telegram to offset 109, one byte at a
    // time.
    for (std::size_t pad = 0; pad <= 70; ++pad) {
      SCOPED_TRACE(pad);
      const std::string raw = "ZCZC QXA123 312110\nFF EGLLZPZX\n312110 " +
                              std::string(pad, 'X') + "\n" + c.message +
                              c.after;
      const std::size_t begin = raw.find("-TITLE");
      std::string want;
      // OpenEnd returns an offset into `raw`, not a length, so `begin` is subtracted to get the
      // size of the message.
      icao::AppendNormalizedLines(std::string_view(raw).substr(
                                      begin, icao::OpenEnd(raw, begin) - begin),
                                  want);
      // Body ends with one line feed that the normalised text lacks. Only Body is compared, since
      // the rows without ADES cannot be read as a CNL.
      EXPECT_EQ(ParseIcao(raw).Body, want + "\n");
    }
  }
}

// Whether an ICAO-form message comes before the ADEXP one is mostly told
// from the bytes that any such message needs; the answer is the one the
// ICAO form's own search gives, wherever those bytes fall.
TEST(AdexpParseTest, IcaoMessageInTheHeadingAsItsSearchFindsIt) {
  // The first row holds none of the bytes IcaoMessageIn scans for and is settled by the scan;
  // "NOTE (SEE BELOW)" and "QXA-123" do hold one, so the full search has to turn them down. The en
  // dash is found by its first byte, \xe2. Its literal is split because a hex escape would
  // otherwise take the following "ABC123" as more digits.
  const struct {
    std::string name;
    std::string heading;
    bool want;
  } cases[] = {
      {"envelope alone", "ZCZC QXA123 312110\nFF EGLLZPZX\n312110 EUCHZMFP\n",
       false},
      {"parenthesised", "ZCZC QXA123\n(CNL-ABC123-LFPG0040-EGLL)\n", true},
      {"parenthesis before no type", "NOTE (SEE BELOW)\n", false},
      {"at a line start", "ZCZC QXA123\nCNL-ABC123-LFPG0040-EGLL\n", true},
      {"after an en dash",
       "ZCZC QXA123\nCNL\xe2\x80\x93"
       "ABC123\n",
       true},
      {"hyphen in no message", "ZCZC QXA-123\nFF EGLLZPZX\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the table itself first: `want` must be the answer of the ICAO search that
    // IcaoMessageIn stands for.
    EXPECT_EQ(icao::FindMessage(c.heading).has_value(), c.want);
    // The scan takes 16 bytes at a time where SSE2 is available and the rest singly. Lengths 0 to
    // 40 put the deciding byte at every position of such a block. The line feed after the padding
    // keeps the heading's own first line at a line start.
    for (std::size_t pad = 0; pad <= 40; ++pad) {
      SCOPED_TRACE(pad);
      const std::string heading = std::string(pad, 'X') + "\n" + c.heading;
      EXPECT_EQ(adexp::IcaoMessageIn(heading), c.want);
    }
  }
}

// The shipped examples, one telegram per title, each read whole.
TEST(AdexpParseTest, EveryExampleReads) {
  const struct {
    std::string file;
    std::string category;
  } cases[] = {
      {"adexp-ifpl.tlg", "FPL"},      {"adexp-iach.tlg", "FPL"},
      {"adexp-iapl.tlg", "FPL"},      {"adexp-ichg.tlg", "CHG"},
      {"adexp-idla.tlg", "DLA"},      {"adexp-icnl.tlg", "CNL"},
      {"adexp-idep.tlg", "DEP"},      {"adexp-iarr.tlg", "ARR"},
      {"adexp-ack.tlg", "ADEXP-ACK"}, {"adexp-man.tlg", "ADEXP-MAN"},
      {"adexp-rej.tlg", "ADEXP-REJ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Binary mode keeps carriage returns and control bytes as they are in the file.
    std::ifstream in("examples/" + c.file, std::ios::binary);
    ASSERT_TRUE(in) << "run from the repository root";
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function named raw.
    const std::string raw((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
    const domain::ParsedMessage msg = ParseIcao(raw);
    EXPECT_TRUE(msg.Parsed) << msg.Comments;
    EXPECT_EQ(msg.Category, c.category);
    EXPECT_EQ(msg.Originator, "EUCHZMFP");
    // The examples are expected in an envelope from this originator and without parentheses, since
    // the Body of a parenthesised message starts with "(".
    EXPECT_EQ(msg.Body.substr(0, 7), "-TITLE ");
  }
}

// A record read into one that an earlier message left is the record read
// afresh, whatever it held; a message that is not read leaves it as it was.
TEST(AdexpParseTest, ReadIntoAnEarlierRecord) {
  // The ICAO form with a message number and field 19, which the ADEXP
  // form does not give.
  std::string icao_plan = kFpl;
  // Replaces the five characters "(FPL-", which gives "FPLA/B001-ABC123/A4621-IS...". The closing
  // parenthesis then becomes a line feed, so that field 19 starts on a line of its own.
  icao_plan.replace(0, 5, "FPLA/B001-");
  icao_plan.back() = '\n';
  icao_plan = icao::NormalizeLines(icao_plan + "-E/0745 P/TBN");
  const struct {
    std::string name;
    std::string earlier;  // ADEXP unless it starts with "("
    std::string message;
  } cases[] = {
      {"a plan over a plan", kIfpl,
       "-TITLE IFPL -ARCID XYZ9 -ADEP LFPG -ADES EGLL -EOBT 0100 "
       "-ARCTYP B738 -WKTRC M -FLTRUL I -ROUTE N0400F300 DCT -TTLEET 0100"},
      {"a plan over the ICAO form of a plan", "(", kIfpl},
      {"a cancellation over a plan", kIfpl,
       "-TITLE ICNL -ARCID ABC123 -ADEP LFPG -ADES EGLL"},
      {"a reply over a reply", "-TITLE REJ -IFPLID AA1 -COMMENT X",
       "-TITLE ACK -IFPLID AA2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::BodyRecord body;
    // The bare "(" is only a marker that selects icao_plan; any other text is read as ADEXP.
    const icao::MessageResult earlier = c.earlier == "("
                                            ? icao::ReadMessage(icao_plan)
                                            : adexp::ReadMessage(c.earlier);
    ASSERT_EQ(earlier.error, "");
    body = earlier.data;
    const icao::MessageResult fresh = adexp::ReadMessage(c.message);
    ASSERT_EQ(fresh.error, "");
    // Rows whose old and new record have the same type make Reuse clear the record in place, where
    // a member left over from the earlier message would show up against `fresh`. The cancellation
    // over a plan makes it replace the record with one of another type.
    const icao::MessageResult into = adexp::ReadMessageInto(c.message, body);
    EXPECT_EQ(into.category, fresh.category);
    EXPECT_EQ(into.error, "");
    EXPECT_TRUE(body == fresh.data);
    const domain::BodyRecord before = body;
    // ARCID satisfies R7, then R8 stops the chain, so FLTRUL is the field reported although ADEP
    // and others are missing too. ReadFpl calls Reuse only after all its checks have passed, and
    // that order is what keeps `body` unchanged here.
    const icao::MessageResult broken =
        adexp::ReadMessageInto("-TITLE IFPL -ARCID ABC123", body);
    EXPECT_EQ(broken.error, "-FLTRUL missing");
    EXPECT_TRUE(body == before);
  }
}

}  // namespace
}  // namespace parsers
