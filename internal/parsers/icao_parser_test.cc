/*
 * Checks ParseIcao and ParseIcaoInto from end to end: whole telegrams go in as text and the
 * finished record is compared member by member. Tables of ReadCase feed ExpectRead, which looks at
 * the record through its JSON form, so that a member left out can be told from an empty one.
 * Messages that cannot be read have a table of their own with the exact comment expected. The last
 * two tests compare whole records instead: one against the strict Parse, the other a reused record
 * against a fresh one. Both first level out the times and the Uuid, which differ from call to
 * call.
 */
#include "internal/parsers/icao_parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/parsers/adexp_test_util.h"
#include "internal/parsers/aviation_parser.h"
#include "internal/parsers/warning_capture_test_util.h"

namespace parsers {
namespace {

using nlohmann::json;

// Expected members: a body data key, or "@key" for a member of the parsed
// record itself. kAbsent asks for the member to be left out.
constexpr const char* kAbsent = "<absent>";
using Members = std::vector<std::pair<std::string, std::string>>;

// One telegram that must be read. Members of the record that `want` does not list go unchecked, so
// a case that cares about a missing member has to list it with kAbsent.
struct ReadCase {
  std::string name;
  std::string raw;
  // The bare type, without the message number or reference behind it: "DLA" for
  // "(DLAA/B002A/B001-...".
  std::string category;
  Members want;
};

// The text a member is compared by. A string gives its characters without quotes; any other value
// gives its compact JSON, which is how an amendments array can be expected as
// [{"field":"9","value":"B738/M"}]. dump() without arguments puts in no blanks, so expected arrays
// must have none either.
std::string Text(const json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Parses c.raw, checks what holds for every message that was read, then the listed members. The
// ASSERTs return from this function only, so the table loops calling it go on with their next case
// after a failure.
void ExpectRead(const ReadCase& c) {
  SCOPED_TRACE(c.name);
  const domain::ParsedMessage msg = ParseIcao(c.raw);
  ASSERT_TRUE(msg.Parsed) << msg.Comments;
  EXPECT_EQ(msg.Category, c.category);
  EXPECT_EQ(msg.Uuid.size(), 36u);
  EXPECT_EQ(msg.Content, c.raw);
  // Reads back the text ToJson writes, so the checks below see keys, and the lack of them, as a
  // consumer of the JSON would.
  const json rec = json::parse(msg.ToJson());
  for (const auto& [key, value] : c.want) {
    // "@Body" is looked up as "Body" in the record itself, "departure_airport" in its bodyData
    // object.
    const bool top = key[0] == '@';
    const json& obj = top ? rec : rec["bodyData"];
    const std::string name = top ? key.substr(1) : key;
    SCOPED_TRACE(name);
    // Left out and empty are different results: a DEP without a time has departure_time "" but no
    // date_of_flight at all.
    if (value == kAbsent) {
      EXPECT_FALSE(obj.contains(name)) << obj.dump();
    } else {
      // Has to leave the function on failure: obj is const, and the const operator[] of
      // nlohmann::json must not be given a key that does not exist.
      ASSERT_TRUE(obj.contains(name)) << obj.dump();
      EXPECT_EQ(Text(obj[name]), value);
    }
  }
}

// Five of the seven cases carry the same cancellation, so a difference between them comes from the
// text around it. The other two vary the message itself, with EN DASHes for hyphens and with no
// parentheses.
TEST(IcaoParseTest, EnvelopeAndHeadingForms) {
  // Field 18 is a lone 0, meaning no other information: other_info is expected to be left out, not
  // to hold "0".
  const std::string cnl = "(CNL-ABC123-EGLL1400-KLAX-0)";
  // In the EN DASH case the dashes before LFPO and EGLL split fields, while the one in "GATE –
  // B12" belongs to the free text of field 18 and stays in other_info. Without parentheses, Body
  // is the line itself and stops before NNNN.
  const ReadCase cases[] = {
      {"envelope with service text, continuation lines, CR CR LF, blanks",
       "ZCZC QXA123 141230 SVC TEXT\r\r\n\r\r\nFF KLAXZQZX KJFKZQZX\r\r\n"
       "FF EGLLZPZX\r\r\nLFPGZPZX EDDFZPZX\r\r\n\r\r\n141229 KSFOZOZX "
       "EXTRA\r\r\n" +
           cnl + "\r\r\n\n\n\nNNNN\r\r\n",
       "CNL",
       {{"@messageId", "QXA123"},
        {"@dateTime", "141230"},
        {"@priorityIndicator", "FF"},
        {"@primaryAddress", "KLAXZQZX"},
        {"@secondaryAddresses", " KJFKZQZX EGLLZPZX LFPGZPZX EDDFZPZX"},
        {"@originator", "KSFOZOZX"},
        {"@originatorDateTime", "141229"},
        {"@Body", cnl + "\n"},
        {"departure_airport", "EGLL"},
        {"destination_airport", "KLAX"},
        {"other_info", kAbsent}}},
      {"SOH, STX and ETX, no filing date-time on the start line",
       "\x01QXA123\r\nGG KLAXZQZX\r\n141229 KSFOZOZX\r\n\x02" + cnl +
           "\r\n\x03",
       "CNL",
       {{"@messageId", "QXA123"},
        {"@dateTime", ""},
        {"@priorityIndicator", "GG"},
        {"@originator", "KSFOZOZX"}}},
      {"origin line without filing time after continuation lines",
       "ZCZC QXA123\nGG KLAXZQZX\nEGLLZPZX LFPGZPZX\nKSFOZOZX\n" + cnl +
           "\nNNNN",
       "CNL",
       {{"@secondaryAddresses", " EGLLZPZX LFPGZPZX"},
        {"@originator", "KSFOZOZX"},
        {"@originatorDateTime", kAbsent}}},
      {"airline heading with indented originator and AD line",
       "QU KLAXZQZX\n    KSFOZOZ\nAD EGLLZPZX LFPGZPZX\n" + cnl + "\n",
       "CNL",
       {{"@messageId", ""},
        {"@priorityIndicator", "QU"},
        {"@primaryAddress", "KLAXZQZX"},
        {"@originator", "KSFOZOZ"},
        {"@originatorDateTime", kAbsent},
        {"@secondaryAddresses", " EGLLZPZX LFPGZPZX"}}},
      {"log line before, free text after",
       "2026-12-20 10:00:01 INFO rx (" + cnl.substr(1) +
           " ; seen by ops (desk 2)\n",
       "CNL",
       {{"@priorityIndicator", ""},
        {"@originator", kAbsent},
        {"@Body", cnl + "\n"},
        {"aircraft_id", "ABC123"}}},
      {"EN DASH separators, line breaks around them",
       "(CNL\xe2\x80\x93"
       "ABC12\n\xe2\x80\x93LFPO0900 \xe2\x80\x93 EGLL\n- "
       "RMK/GATE \xe2\x80\x93 B12)",
       "CNL",
       {{"aircraft_id", "ABC12"},
        {"departure_airport", "LFPO"},
        {"destination_airport", "EGLL"},
        {"other_info", "RMK/GATE \xe2\x80\x93 B12"}}},
      {"no parenthesis: a line starting with the type and a hyphen",
       "note from ops\nDEP-ABC123-EGLL1400-KLAX\nNNNN\n",
       "DEP",
       {{"@Body", "DEP-ABC123-EGLL1400-KLAX\n"},
        {"departure_time", "1400"},
        {"destination", "KLAX"}}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);
}

// Every addressee of every address line, in order: the first as the
// primary address, the others each after one blank, at most 21.
TEST(IcaoParseTest, EveryAddresseeKept) {
  // A run of `count` addresses, each four equal letters and ZPZX, the letter going up by one:
  // line('A', 3) is "AAAAZPZX BBBBZPZX CCCCZPZX". The rows start each further line at a letter not
  // used before, so a lost, doubled or misplaced address shows. The letters must not run past 'Z'.
  const auto line = [](char from, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += ' ';
      out += std::string(4, static_cast<char>(from + i)) + "ZPZX";
    }
    return out;
  };
  // The row with four lines has 7 + 7 + 7 + 2 = 23 addressees. The first becomes the primary
  // address, the next 20 the secondary ones, and those starting with V and W are dropped while the
  // message is still read.
  const struct {
    std::string name;
    std::string lines;
    std::string primary;
    std::string secondary;
    // Rows that name no origin get one with a filing time. The last row gives a bare KSFOZOZX,
    // which has the shape of one more addressee and must still be taken as the originator after 21
    // of them.
    std::string origin = "141229 KSFOZOZX";
  } cases[] = {
      {"one on the priority line", "FF " + line('A', 1), "AAAAZPZX", ""},
      {"two", "FF " + line('A', 2), "AAAAZPZX", " BBBBZPZX"},
      {"three", "FF " + line('A', 3), "AAAAZPZX", " BBBBZPZX CCCCZPZX"},
      {"seven, trailing blanks", "FF " + line('A', 7) + "  ", "AAAAZPZX",
       " BBBBZPZX CCCCZPZX DDDDZPZX EEEEZPZX FFFFZPZX GGGGZPZX"},
      {"continuation lines, one repeating the priority",
       "FF " + line('A', 2) + "\r\nFF " + line('C', 2) + "\r\n  " +
           line('E', 1),
       "AAAAZPZX", " BBBBZPZX CCCCZPZX DDDDZPZX EEEEZPZX"},
      {"more than 21 on four lines: the first 21",
       "FF " + line('A', 7) + "\nFF " + line('H', 7) + "\nFF " + line('O', 7) +
           "\nFF " + line('V', 2),
       "AAAAZPZX",
       " " + line('B', 6) + " " + line('H', 7) + " " + line('O', 7)},
      {"origin line without filing time after 21 addressees",
       "FF " + line('A', 7) + "\nFF " + line('H', 7) + "\nFF " + line('O', 7),
       "AAAAZPZX", " " + line('B', 6) + " " + line('H', 7) + " " + line('O', 7),
       "KSFOZOZX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = "ZCZC QXA123 141230\n" + c.lines + "\n" + c.origin +
                            "\n(CNL-ABC123-ZZAA-ZZBB)\n"
                            "NNNN\n";
    const domain::ParsedMessage msg = ParseIcao(raw);
    EXPECT_TRUE(msg.Parsed) << msg.Comments;
    EXPECT_EQ(msg.PriorityIndicator, "FF");
    EXPECT_EQ(msg.PrimaryAddress, c.primary);
    EXPECT_EQ(msg.SecondaryAddresses, c.secondary);
    // Holds for the row with surplus addressees too: what is dropped from the list must not end up
    // here.
    EXPECT_EQ(msg.Originator, "KSFOZOZX");
  }
  // The strict profile still keeps the first addressee of the priority
  // line and each further line whole.
  const domain::ParsedMessage strict =
      Parse("ZCZC QXA123 141230\nFF " + line('A', 3) + "\nFF " + line('D', 1) +
                "\n141229 KSFOZOZX\n"
                "(CNL-ABC123-ZZAA-ZZBB)\nNNNN\n",
            WarningCapture::Get());
  EXPECT_EQ(strict.PrimaryAddress, "AAAAZPZX");
  // The FF repeated on the second line is kept as part of the addresses, since that line is taken
  // over unsplit; ParseIcao drops it, as the continuation row above shows.
  EXPECT_EQ(strict.SecondaryAddresses, " FF DDDDZPZX");
}

// In a flight plan the identification of field 7 is stored as flight_number, and aircraft_id holds
// the type and wake category of field 9, such as B77W/H. In the other message types tested here
// aircraft_id is the identification itself.
TEST(IcaoParseTest, FiledFlightPlans) {
  // estimated_arrival_time holds the digits of field 16, 0745 from KJFK0745. An item of field 18
  // runs up to the next one, but RMK runs to the end, so NAV/X and DOF/261221 inside a remark
  // leave navigation_equipment and date_of_flight alone. The hyphen in TCAS-EQUIPPED does not
  // split, whereas the EN DASH before E/0745 opens field 19.
  const ReadCase cases[] = {
      {"real-world plan: letter-ending type, field 19, items, EN DASH",
       "(FPL-BAW123-IS\n-B77W/H-SDE1E2FGHIJ3RWXY/LB1D1\n-EGLL1400\n"
       "-N0490F350 DCT CPT UL9 STU\nDCT 52N020W 5130N07000W/M084F370 DCT\n"
       "-KJFK0745 KBOS KEWR\n-PBN/A1B1C1 NAV/RNVD1 GBAS DOF/261220 "
       "REG/GABCD EET/EISN0030 CZQX0200 SEL/ABCD\nPER/C RIF/DCT KBOS "
       "RMK/TCAS-EQUIPPED SEE NAV/X\n\xe2\x80\x93 E/0745 P/TBN R/VE S/M "
       "J/L)",
       "FPL",
       {{"flight_number", "BAW123"},
        {"aircraft_id", "B77W/H"},
        {"ssr_mode_and_code", "SDE1E2FGHIJ3RWXY/LB1D1"},
        {"flight_rules_and_type", "IS"},
        {"cruising_speed_and_level", "N0490F350"},
        {"departure_airport", "EGLL"},
        {"departure_time", "1400"},
        {"route", "DCT CPT UL9 STU\nDCT 52N020W 5130N07000W/M084F370 DCT"},
        {"destination_and_total_time", "KJFK0745"},
        {"alternate_airport", "KBOS KEWR"},
        {"estimated_arrival_time", "0745"},
        {"other_info",
         "PBN/A1B1C1 NAV/RNVD1 GBAS DOF/261220 REG/GABCD EET/EISN0030 "
         "CZQX0200 SEL/ABCD\nPER/C RIF/DCT KBOS RMK/TCAS-EQUIPPED SEE NAV/X"},
        {"supplementary_info", "E/0745 P/TBN R/VE S/M J/L"},
        {"pbn", "A1B1C1"},
        {"navigation_equipment", "RNVD1 GBAS"},
        {"estimated_elapsed_time", "EISN0030 CZQX0200"},
        {"selcal_code", "ABCD"},
        {"register", "GABCD"},
        {"performance_category", "C"},
        {"reroute_information", "DCT KBOS"},
        {"remarks", "TCAS-EQUIPPED SEE NAV/X"},
        {"date_of_flight", "261220"},
        {"message_number", kAbsent},
        {"reference_data", kAbsent}}},
      {"digit-first id, formation, metric speed and level, field 18 zero, "
       "message number, blanks around hyphens",
       "(FPLA/B001 - 12XY123 - VG\n- 2F16/M - S/C - ZZZZ0900\n"
       "- K0830S1130 VFR\n- LFPO0100\n- 0)",
       "FPL",
       {{"flight_number", "12XY123"},
        {"aircraft_id", "2F16/M"},
        {"flight_rules_and_type", "VG"},
        {"cruising_speed_and_level", "K0830S1130"},
        {"route", "VFR"},
        {"destination_and_total_time", "LFPO0100"},
        {"alternate_airport", kAbsent},
        {"other_info", kAbsent},
        {"supplementary_info", kAbsent},
        {"message_number", "A/B001"}}},
      {"DOF without slash, indicator glued to digits, item inside remark",
       "(FPL-ABC123-IS-A21N/M-S/C-LFPG0800-M082F390 DCT-EGLL0100"
       "-DOF261220REG/FABCD RMK/CALL DOF/261221)",
       "FPL",
       {{"aircraft_id", "A21N/M"},
        {"cruising_speed_and_level", "M082F390"},
        {"other_info", "DOF261220REG/FABCD RMK/CALL DOF/261221"},
        {"date_of_flight", "261220"},
        {"register", "FABCD"},
        {"remarks", "CALL DOF/261221"}}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);
}

// Without the hyphen before field 18, its first item sticks to field 16.
TEST(IcaoParseTest, FieldEighteenGluedToSixteen) {
  // The cut falls where the first item begins: KLAX0455REG/GABCD gives KLAX0455 and a field 18
  // starting at REG/. The delay has no time after its destination, so there the cut comes right
  // behind the four letters, and KLAXDOF/261220 gives KLAX and DOF/261220.
  const ReadCase cases[] = {
      {"flight plan",
       "(FPL-ABC123-IS-B738/M-S/C-EGLL1400-N0450F310 DCT-KLAX0455REG/GABCD "
       "DOF/261220)",
       "FPL",
       {{"destination_and_total_time", "KLAX0455"},
        {"other_info", "REG/GABCD DOF/261220"},
        {"register", "GABCD"},
        {"date_of_flight", "261220"}}},
      {"delay",
       "(DLA-ABC123-EGLL1400-KLAXDOF/261220)",
       "DLA",
       {{"arrival_airport", "KLAX"}, {"date_of_flight", "261220"}}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);
}

// An arrival with two aerodromes has its place of arrival in the second. With three, the second is
// the planned destination, so EGLL, KJFK, ZZZZ2205 is a flight that was bound for KJFK. Text after
// the time of arrival is the name of the aerodrome.
TEST(IcaoParseTest, DepartureArrivalDelayCancellation) {
  // Without field 18, the diverted ARR expects other_info to be empty while the DEP expects it to
  // be absent. Of two numbers behind the type the first is the message's own and the second the
  // one it refers to: DLAA/B002A/B001 gives A/B002 and A/B001.
  const ReadCase cases[] = {
      {"DEP with SSR, field 18 items",
       "(DEP-ABC123/A4213-EGLL1405-KJFK-DOF/261220 REG/GABCD)",
       "DEP",
       {{"aircraft_id", "ABC123"},
        {"ssr_mode_and_code", "A4213"},
        {"departure_airport", "EGLL"},
        {"departure_time", "1405"},
        {"destination", "KJFK"},
        {"other_info", "DOF/261220 REG/GABCD"},
        {"date_of_flight", "261220"}}},
      {"DEP without time and without field 18",
       "(DEP-N122DR-KSFO-KLAX)",
       "DEP",
       {{"aircraft_id", "N122DR"},
        {"departure_time", ""},
        {"other_info", kAbsent},
        {"date_of_flight", kAbsent}}},
      {"ARR with departure time",
       "(ARR-ABC123-EGLL1400-KJFK2150)",
       "ARR",
       {{"departure_airport", "EGLL"},
        {"departure_time", "1400"},
        {"arrival_airport", "KJFK"},
        {"arrival_time", "2150"},
        {"planned_destination", kAbsent}}},
      {"ARR diverted, unnamed aerodrome",
       "(ARR-ABC123/A1234-EGLL-KJFK-ZZZZ2205 NORTH FIELD)",
       "ARR",
       {{"ssr_mode_and_code", "A1234"},
        {"planned_destination", "KJFK"},
        {"arrival_airport", "ZZZZ"},
        {"arrival_time", "2205"},
        {"arrival_aerodrome_name", "NORTH FIELD"},
        {"other_info", ""}}},
      {"DLA with message number and reference, field 18 zero",
       "(DLAA/B002A/B001-ABC123-EGLL1530-KJFK-0)",
       "DLA",
       {{"new_departure_time", "1530"},
        {"arrival_airport", "KJFK"},
        {"other_info", kAbsent},
        {"message_number", "A/B002"},
        {"reference_data", "A/B001"}}},
      {"CNL with reference data and DOF",
       "(CNLF/B127F/B055 -ABC12 -LFPO0900 -EGLL -DOF/261220)",
       "CNL",
       {{"aircraft_id", "ABC12"},
        {"departure_airport", "LFPO"},
        {"destination_airport", "EGLL"},
        {"date_of_flight", "261220"},
        {"message_number", "F/B127"},
        {"reference_data", "F/B055"}}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);
}

// Each field 22 becomes one object of amendments, in the order of the message. It is cut at its
// first slash only, so 9/B738/M gives field 9 and value B738/M. The hyphens before 13/ and 18/
// start new amendments; the one in NEW-CREW does not, as no field number follows it.
TEST(IcaoParseTest, Modifications) {
  // The amended date 261221 must not reach date_of_flight, which comes from the message's own
  // field 18. In the second row 15/N0450F370 follows the destination directly and has to be taken
  // as an amendment, not as field 18.
  const ReadCase cases[] = {
      {"several amendments, hyphen inside an amendment's text",
       "(CHGA/B016A/B014-ABC123-EGLL1400-KJFK-DOF/261220-9/B738/M"
       "-13/EGLL1430-18/DOF/261221 REG/GXYZW RMK/NEW-CREW)",
       "CHG",
       {{"aircraft_id", "ABC123"},
        {"ssr_mode_and_code", kAbsent},
        {"departure_airport", "EGLL"},
        {"departure_time", "1400"},
        {"destination_airport", "KJFK"},
        {"other_info", "DOF/261220"},
        {"date_of_flight", "261220"},
        {"amendments",
         R"([{"field":"9","value":"B738/M"},{"field":"13","value":"EGLL1430"},)"
         R"({"field":"18","value":"DOF/261221 REG/GXYZW RMK/NEW-CREW"}])"},
        {"message_number", "A/B016"},
        {"reference_data", "A/B014"}}},
      {"older form without field 18",
       "(CHG-ABC123/A1234-EGLL-KJFK-15/N0450F370 DCT CPT UL9)",
       "CHG",
       {{"ssr_mode_and_code", "A1234"},
        {"departure_time", kAbsent},
        {"other_info", kAbsent},
        {"amendments", R"([{"field":"15","value":"N0450F370 DCT CPT UL9"}])"}}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);
}

// The quoted text is just the part that was refused: EGL1400 is reported as "EGL", and KJFK0100 KB
// as "KB". A field that is there but lacks a required part counts as missing that part, as KJFK
// without a total time does.
TEST(IcaoParseTest, UnreadMessagesNameTheirFault) {
  // The first row has a parenthesis and a message type, but not together, so no message is found
  // and the category stays empty. The other rows keep their type although a field, or the whole
  // record, could not be read.
  const struct {
    std::string name;
    std::string raw;
    std::string category;
    std::string comments;
  } cases[] = {
      {"no message", "hello (world) FPL", "", "no ATS message found"},
      {"type without record", "(EST-ABC123-EGLL-CPT/1205F310-KJFK)", "EST",
       "no record for message type EST"},
      {"short aerodrome", "(DEP-ABC123-EGL1400-KLAX-0)", "DEP",
       "field 13: \"EGL\" is no aerodrome"},
      {"cut off before the destination",
       "(FPL-ABC123-IS-B738/M-S/C-EGLL1400-N0450F310 DCT)", "FPL",
       "field 16 (destination aerodrome) missing"},
      {"flight plan without total time",
       "(FPL-ABC123-IS-B738/M-S/C-EGLL1400-N0450F310 DCT-KJFK-0)", "FPL",
       "field 16 (total estimated elapsed time) missing"},
      {"bad speed",
       "(FPL-ABC123-IS-B738/M-S/C-EGLL1400-N450F310 DCT-KJFK0100-0)", "FPL",
       "field 15: \"N450F310\" is no cruising speed and level"},
      {"bad type", "(FPL-ABC123-IS-B7377/M-S/C-EGLL1400-N0450F310-KJFK0100-0)",
       "FPL",
       "field 9: \"B7377/M\" is no aircraft type and wake turbulence "
       "category"},
      {"bad rules", "(FPL-ABC123-IQ-B737/M-S/C-EGLL1400-N0450F310-KJFK0100)",
       "FPL", "field 8: \"IQ\" is no flight rules and type of flight"},
      {"bad SSR code", "(DLA-ABC123/A99-EGLL1400-KLAX)", "DLA",
       "field 7: \"A99\" is no SSR mode and code"},
      {"arrival without arrival field", "(ARR-ABC123-EGLL1400)", "ARR",
       "field 17 (arrival aerodrome) missing"},
      {"arrival without its time", "(ARR-ABC123-EGLL1400-KJFK)", "ARR",
       "field 17 (time of arrival) missing"},
      {"modification without amendment", "(CHG-ABC123-EGLL-KJFK-0)", "CHG",
       "field 22 (amendment) missing"},
      {"alternate that is no aerodrome",
       "(FPL-ABC123-IS-B737/M-S/C-EGLL1400-N0450F310 DCT-KJFK0100 KB-0)", "FPL",
       "field 16: \"KB\" is no aerodrome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const domain::ParsedMessage msg = ParseIcao(c.raw);
    EXPECT_FALSE(msg.Parsed);
    EXPECT_EQ(msg.Category, c.category);
    EXPECT_EQ(msg.Comments, c.comments);
    // Good fields in front of the bad one must not leave a partial body record behind.
    EXPECT_FALSE(domain::HasBody(msg.BodyData));
    EXPECT_TRUE(msg.Uuid.empty());
    EXPECT_EQ(msg.Content, c.raw);
    // A message that was not read is stamped with its time of parsing too; core::Instant() is the
    // value of a time never set.
    EXPECT_NE(msg.ParsedAt, core::Instant());
  }
}

// On the telegrams that the exact patterns read, the profile gives the same
// record: envelope, body text and body record alike, but for the addressee
// after the primary address on the priority line, which only this profile
// keeps.
TEST(IcaoParseTest, AgreesWithTheDefaultWhereTheDefaultReads) {
  // One body for each type in bodyPatterns(), spelled as the exact patterns want it. The flight
  // plan names an alternate, ZZCC, because its pattern does not match without one.
  const std::string bodies[] = {
      "(ARR-ABC123/A1234-ZZAA-ZZBB0955)",
      "(DEP-ABC123/A1234-ZZAA0800-ZZBB)",
      "(DLA-ABC123-ZZAA0900-ZZBB)",
      "(CNL-ABC123-ZZAA-ZZBB)",
      "(FPL-ABC123-IS\n-A320/M-SDE2E3FGHIJ1RWY/LB1\n-ZZAA0800\n"
      "-N0450F330 DCT PNT1\nDCT PNT3\n-ZZBB0200 ZZCC\n"
      "-PBN/A1B1 NAV/RNVD1 REG/B1234 EET/ZZXX0130 SEL/ABCD PER/C RIF/PNT2 "
      "ZZDD RMK/TEST FLIGHT\nLINE TWO)",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // KJFKZQZX, second on the priority line, is the addressee the two profiles treat differently;
    // EGLLZPZX on the next line is kept by both.
    const std::string raw =
        "ZCZC QXA123 141230\nFF KLAXZQZX KJFKZQZX\nEGLLZPZX\n"
        "141229 KSFOZOZX\n" +
        body + "\nNNNN\n";
    const domain::ParsedMessage want = Parse(raw, WarningCapture::Get());
    // Guards the comparison, since two unread records could agree and show nothing. Being in the
    // test body, it ends the whole test, later bodies included.
    ASSERT_TRUE(want.Parsed) << want.Comments;
    domain::ParsedMessage got = ParseIcao(raw);
    // Times and Uuid are made anew by each call, so they are taken from `want`; the rest of the
    // record has to match by itself.
    got.ReceivedAt = want.ReceivedAt;
    got.ParsedAt = want.ParsedAt;
    got.Uuid = want.Uuid;
    // Must come before the assignment below, after which the comparison of the records can no
    // longer tell what this member held.
    EXPECT_EQ(got.SecondaryAddresses, " KJFKZQZX EGLLZPZX");
    got.SecondaryAddresses = want.SecondaryAddresses;
    EXPECT_EQ(got.ToJson(), want.ToJson());
  }
}

// A record written over by ParseIcaoInto holds what a fresh ParseIcao gives,
// whatever the telegram before left in it: another body record, the same
// one with other fields set, a comment, no body at all.
TEST(IcaoParseTest, ReusedRecordReadsAsAFreshOne) {
  // Neighbours differ in what they leave behind: an ADEXP plan, a plan with many items and one
  // with hardly any, an arrival with SSR code and aerodrome name before one without, messages with
  // and without a heading. Three are not read: the plan that ends after its departure field, the
  // EST and the plain text.
  const std::string telegrams[] = {
      Envelope(
          "-TITLE IFPL -ARCID ABC123 -ADEP LFPG -ADES EGLL -EOBT 2350 "
          "-EOBD 241231 -IFPLID AA12345678 -ARCTYP A320 -WKTRC M -FLTRUL I "
          "-FLTTYP S -CEQPT SDE2 -SEQPT LB1 -SPEED N0450 -RFL F350 "
          "-ROUTE N0450F350 DCT ABCDE DCT -TTLEET 0105 -PBN A1B1 "
          "-EETFIR EGTT 0035 -SEL ABCD -RMK TCAS"),
      "ZCZC QXA123 141230\nFF KLAXZQZX KJFKZQZX EGLLZPZX\n141229 KSFOZOZX\n"
      "(FPL-ABC123-IS\n-A320/M-SDE2E3FGHIJ1RWY/LB1\n-ZZAA0800\n"
      "-N0450F330 DCT PNT1 DCT PNT3 DCT PNT4 DCT PNT5\n-ZZBB0200 ZZCC\n"
      "-PBN/A1B1 NAV/RNVD1 REG/B1234 EET/ZZXX0130 SEL/ABCD PER/C RIF/PNT2 "
      "ZZDD RMK/TEST FLIGHT WITH A LONG REMARK\nLINE TWO)\nNNNN\n",
      "(FPL-XY1-VG-C172/L-S/C-ZZAA0800-N0100VFR DCT-ZZBB0100-0)",
      "(ARR-ABC123/A1234-ZZAA-ZZBB-ZZCC0955 FIELD NAME)",
      "(ARR-ABC123-ZZAA0800-ZZBB0955)",
      "QU KLAXZQZX\n    KSFOZOZ\n(DEP-ABC123/A1234-ZZAA0800-ZZBB)",
      "(DLA-ABC123-ZZAA0900-ZZBB-DOF/261220)",
      "(CHG-ABC123-ZZAA0900-ZZBB-DOF/261220-9/B738/M)",
      "(FPL-ABC123-IS-A320/M-SDE2/LB1-ZZAA0800)",
      "(EST-ABC123-ZZAA-ZZBB)",
      "no message here",
      "(CNL-ABC123-ZZAA-ZZBB)",
  };
  // What a new ParseIcao gives for `raw`, with the times and the Uuid of `got` put in so that they
  // cannot cause a difference.
  const auto fresh = [](const std::string& raw,
                        const domain::ParsedMessage& got) {
    domain::ParsedMessage want = ParseIcao(raw);
    want.ReceivedAt = got.ReceivedAt;
    want.ParsedAt = got.ParsedAt;
    want.Uuid = got.Uuid;
    return want;
  };
  // Lives outside both loops, so each telegram has to write over what the one before it left.
  domain::ParsedMessage reused;
  // Set by hand so that even the first telegram meets a used record; the comparison requires both
  // fields to end up as ParseIcao leaves them.
  reused.NeedDispatch = true;
  reused.DispatchedAt = core::Instant::Now();
  // Forwards and backwards, so that each kind follows others.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < std::size(telegrams); ++k) {
      // With twelve telegrams, pass 0 takes indexes 0 to 11 and pass 1 takes 11 down to 0. The
      // last one is therefore parsed twice in a row, which also covers a record written over by
      // its own kind.
      const std::string& raw =
          telegrams[pass == 0 ? k : std::size(telegrams) - 1 - k];
      SCOPED_TRACE(raw);
      ParseIcaoInto(raw, reused);
      // `fresh` copies the Uuid from the reused record, so one left over from an earlier telegram
      // would not show in the comparison. This check catches it: an unread message must have none.
      EXPECT_EQ(reused.Uuid.size(), reused.Parsed ? 36u : 0u);
      const domain::ParsedMessage want = fresh(raw, reused);
      EXPECT_EQ(reused.ToJson(), want.ToJson());
      // Does not depend on which members ToJson writes; the comparison of texts before it is there
      // to print the difference.
      EXPECT_TRUE(reused == want);
    }
  }
}

}  // namespace
}  // namespace parsers
