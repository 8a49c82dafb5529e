/*
 * Feeds telegram bodies to BodyParser with the catalogue from bodyPatterns() and compares
 * category, record and error message. Two tables, one of records and one of failures, go through
 * ExpectParse, and a separate test covers a stray byte. The last test compares parseOther on
 * random texts with a plain search by each item's pattern, because parseOther takes a shortcut
 * that must not change the result.
 */
#include "internal/parsers/body_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/parsers/aviation_parser.h"

namespace parsers {
namespace {

// The expected outcome of one body. Failure rows leave `record` as a default BodyRecord, and it is
// compared as well, so a failed parse must not leave a partly filled record behind.
struct Want {
  std::string category;
  domain::BodyRecord record;
  std::string error;  // empty: success
};

void ExpectParse(const std::string& body, const Want& want) {
  // BodyParser holds a mutex and can be neither copied nor moved; this works because the returned
  // object is constructed directly in `parser`. The parser borrows `body`, which the caller keeps
  // alive.
  BodyParser parser = NewBodyParser(body, bodyPatterns());
  BodyParseResult got = parser.Parse();
  EXPECT_EQ(got.category, want.category);
  if (want.error.empty()) {
    // An ASSERT in a helper returns from the helper alone, so the table loop carries on with the
    // next case.
    ASSERT_TRUE(got.status) << got.status.error().Message();
  } else {
    ASSERT_FALSE(got.status);
    EXPECT_EQ(got.status.error().Message(), want.error);
  }
  // This comparison decides about the whole record. The index of the variant is printed because
  // the records themselves are not shown on a mismatch.
  EXPECT_TRUE(got.data == want.record) << "record of kind " << got.data.index()
                                       << ", want " << want.record.index();
  if (auto* fpl = std::get_if<domain::FPL>(&got.data)) {
    // An FPL result needs an FPL in `want`; std::get throws for another kind.
    const auto& w = std::get<domain::FPL>(want.record);
    // Field by field, so that a failure names the field.
    EXPECT_EQ(fpl->FlightNumber, w.FlightNumber);
    EXPECT_EQ(fpl->AircraftID, w.AircraftID);
    EXPECT_EQ(fpl->SSRModeAndCode, w.SSRModeAndCode);
    EXPECT_EQ(fpl->Route, w.Route);
    EXPECT_EQ(fpl->AlternateAirport, w.AlternateAirport);
    EXPECT_EQ(fpl->OtherInfo, w.OtherInfo);
    EXPECT_EQ(fpl->EstimatedElapsedTime, w.EstimatedElapsedTime);
    EXPECT_EQ(fpl->RerouteInformation, w.RerouteInformation);
    EXPECT_EQ(fpl->NavigationEquipment, w.NavigationEquipment);
    EXPECT_EQ(fpl->Register, w.Register);
    EXPECT_EQ(fpl->Remarks, w.Remarks);
  }
}

// The first four of the six lines: flight, aircraft and equipment, departure, and speed with
// route. Fpl adds the destination line and the last line.
const char kFplHead[] =
    "(FPL-ABC123-IS\n-A320/M-SDE2E3FGHIJ1RWY/LB1\n-ZZAA0800\n"
    "-N0450F330 DCT PNT1 DCT\n";

// The flight plan of six lines with `last` as its last line and `dest` as
// its destination line.
std::string Fpl(const std::string& last,
                const std::string& dest = "-ZZBB0200 ZZCC") {
  // `dest` and `last` bring their own leading hyphen, and `last` also the closing parenthesis:
  // Fpl("-PBN/A1B1)") ends in "-ZZBB0200 ZZCC\n-PBN/A1B1)".
  return std::string(kFplHead) + dest + "\n" + last;
}

// The record that kFplHead and the default destination line give. OtherInfo and the fields read
// from it stay empty for each case to fill in. "-ZZBB0200 ZZCC" supplies three fields: "ZZBB0200",
// the time "0200" by itself, and the alternate "ZZCC".
domain::FPL FplRecord() {
  domain::FPL r;
  r.Category = "FPL";
  r.FlightNumber = "ABC123";
  r.AircraftID = "A320/M";
  r.SSRModeAndCode = "SDE2E3FGHIJ1RWY/LB1";
  r.FlightRulesAndType = "IS";
  r.CruisingSpeedAndLevel = "N0450F330";
  r.DepartureAirport = "ZZAA";
  r.DepartureTime = "0800";
  r.Route = "DCT PNT1 DCT";
  r.DestinationAndTotalTime = "ZZBB0200";
  r.AlternateAirport = "ZZCC";
  r.EstimatedArrivalTime = "0200";
  return r;
}

// Aggregates, filled by position in the tables: a name for the trace, the body, and the expected
// outcome in braces.
struct Case {
  std::string name;
  std::string body;
  Want want;
};

TEST(BodyParserTest, Records) {
  // All eight items are present, so each item field gets a value. RIF has to stop before RMK, and
  // RMK runs to the end.
  domain::FPL full = FplRecord();
  full.OtherInfo =
      "PBN/A1B1 NAV/RNVD1 REG/B1234 EET/ZZXX0130 SEL/ABCD PER/C RIF/PNT2 "
      "ZZDD RMK/TEST FLIGHT";
  full.PBN = "A1B1";
  full.NavigationEquipment = "RNVD1";
  full.EstimatedElapsedTime = "ZZXX0130";
  full.SELCALCode = "ABCD";
  full.Register = "B1234";
  full.PerformanceCategory = "C";
  full.RerouteInformation = "PNT2 ZZDD";
  full.Remarks = "TEST FLIGHT";

  // The route and the remark keep their inner line feeds. DOF has no field of its own: it ends the
  // PBN item and is found in OtherInfo alone.
  domain::FPL multi = FplRecord();
  multi.Route = "DCT PNT1\nDCT PNT3";
  multi.OtherInfo = "PBN/A1B1 DOF/240101\nRMK/LINE ONE\nLINE TWO";
  multi.PBN = "A1B1";
  multi.Remarks = "LINE ONE\nLINE TWO";

  // The last field of this case reads "EET/ZZXX0130 REG/B1234". OtherInfo starts at REG, so EET is
  // not in the text given to parseOther and EstimatedElapsedTime stays empty.
  domain::FPL eet_head = FplRecord();
  eet_head.OtherInfo = "REG/B1234";
  eet_head.Register = "B1234";

  // Both airports after the destination form one text, with the blank between them kept.
  domain::FPL two_alternates = FplRecord();
  two_alternates.AlternateAirport = "ZZCC ZZDD";
  two_alternates.OtherInfo = "PBN/A1B1";
  two_alternates.PBN = "A1B1";

  // Three rules in one text: EET takes more than one point and loses the blanks behind it, RIF at
  // the end of its line gives no RerouteInformation, and NAV is found although it stands inside
  // the remark.
  domain::FPL items = FplRecord();
  items.OtherInfo =
      "PBN/A1B1 EET/ZZXX0130 ZZYY0200  RIF/PNT9 ZZEE\nRMK/SEE NAV/ABC";
  items.PBN = "A1B1";
  items.EstimatedElapsedTime = "ZZXX0130 ZZYY0200";
  items.NavigationEquipment = "ABC";
  items.Remarks = "SEE NAV/ABC";

  // The counterpart to the RIF in `items`: here another item follows on the same line, and the
  // value ends in front of it.
  domain::FPL rif_between = FplRecord();
  rif_between.OtherInfo = "RIF/PNT2 ZZDD RMK/TEST";
  rif_between.RerouteInformation = "PNT2 ZZDD";
  rif_between.Remarks = "TEST";

  // Equal to `full`, because a line in front of the flight plan must not change the record. An
  // arrival with such a line fails, as the table in the Failures test shows.
  domain::FPL preceded = full;

  // Fields not named in an initializer are empty and are compared too, so the delay case also
  // demands that no arrival time was made up.
  const std::vector<Case> cases = {
      {"arrival",
       "(ARR-ABC123/A1234-ZZAA-ZZBB0955)",
       {"ARR",
        domain::ARR{.Category = "ARR",
                    .AircraftID = "ABC123",
                    .SSRModeAndCode = "A1234",
                    .DepartureAirport = "ZZAA",
                    .ArrivalAirport = "ZZBB",
                    .ArrivalTime = "0955"},
        ""}},
      {"departure",
       "(DEP-ABC123/A1234-ZZAA0800-ZZBB)",
       {"DEP",
        domain::DEP{.Category = "DEP",
                    .AircraftID = "ABC123",
                    .SSRModeAndCode = "A1234",
                    .DepartureAirport = "ZZAA",
                    .DepartureTime = "0800",
                    .Destination = "ZZBB"},
        ""}},
      {"delay",
       "(DLA-ABC123-ZZAA0900-ZZBB)",
       {"DLA",
        domain::DLA{.Category = "DLA",
                    .AircraftID = "ABC123",
                    .DepartureAirport = "ZZAA",
                    .NewDepartureTime = "0900",
                    .ArrivalAirport = "ZZBB"},
        ""}},
      {"cancellation",
       "(CNL-ABC123-ZZAA-ZZBB)",
       {"CNL",
        domain::CNL{.Category = "CNL",
                    .AircraftID = "ABC123",
                    .DepartureAirport = "ZZAA",
                    .DestinationAirport = "ZZBB"},
        ""}},
      {"flight plan of six lines",
       Fpl("-PBN/A1B1 NAV/RNVD1 REG/B1234 EET/ZZXX0130 SEL/ABCD PER/C "
           "RIF/PNT2 ZZDD RMK/TEST FLIGHT)"),
       {"FPL", full, ""}},
      {"flight plan with route and remarks over two lines",
       "(FPL-ABC123-IS\n-A320/M-SDE2E3FGHIJ1RWY/LB1\n-ZZAA0800\n"
       "-N0450F330 DCT PNT1\nDCT PNT3\n-ZZBB0200 ZZCC\n-PBN/A1B1 DOF/240101\n"
       "RMK/LINE ONE\nLINE TWO)",
       {"FPL", multi, ""}},
      {"white space around the body is trimmed first",
       " \n\t(CNL-ABC123-ZZAA-ZZBB)\n\u00a0",
       {"CNL",
        domain::CNL{.Category = "CNL",
                    .AircraftID = "ABC123",
                    .DepartureAirport = "ZZAA",
                    .DestinationAirport = "ZZBB"},
        ""}},
      {"cancellation without departure airport",
       "(CNL-ABC123-ZZBB)",
       {"CNL",
        domain::CNL{.Category = "CNL",
                    .AircraftID = "ABC123",
                    .DestinationAirport = "ZZBB"},
        ""}},
      {"delay without new departure time",
       "(DLA-ABC123-ZZAA-ZZBB1030)",
       {"DLA",
        domain::DLA{.Category = "DLA",
                    .AircraftID = "ABC123",
                    .DepartureAirport = "ZZAA",
                    .ArrivalAirport = "ZZBB",
                    .ArrivalTime = "1030"},
        ""}},
      {"arrival without slash before the SSR code",
       "(ARR-ABC123A1234-ZZAA-ZZBB0955)",
       {"ARR",
        domain::ARR{.Category = "ARR",
                    .AircraftID = "ABC123A1234",
                    .DepartureAirport = "ZZAA",
                    .ArrivalAirport = "ZZBB",
                    .ArrivalTime = "0955"},
        ""}},
      {"EET at the head of the last field is not other information",
       Fpl("-EET/ZZXX0130 REG/B1234)"),
       {"FPL", eet_head, ""}},
      {"two alternate airports",
       Fpl("-PBN/A1B1)", "-ZZBB0200 ZZCC ZZDD"),
       {"FPL", two_alternates, ""}},
      {"EET points, RIF last on its line, NAV inside a remark",
       Fpl("-PBN/A1B1 EET/ZZXX0130 ZZYY0200  RIF/PNT9 ZZEE\nRMK/SEE NAV/ABC)"),
       {"FPL", items, ""}},
      {"RIF followed by another item",
       Fpl("-RIF/PNT2 ZZDD RMK/TEST)"),
       {"FPL", rif_between, ""}},
      {"flight plan preceded by a line of its own",
       "NOTE\n" + Fpl("-PBN/A1B1 NAV/RNVD1 REG/B1234 EET/ZZXX0130 SEL/ABCD "
                      "PER/C RIF/PNT2 ZZDD RMK/TEST FLIGHT)"),
       {"FPL", preceded, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectParse(c.body, c.want);
  }
}

TEST(BodyParserTest, Failures) {
  // Kept in a variable because the error message repeats the body. The destination line has no
  // alternate airport, which the flight plan patterns require.
  const std::string no_alternate = Fpl("-PBN/A1B1)", "-ZZBB0200");
  // The last field is plain text without any item such as "PBN/", so no flight plan pattern
  // matches.
  const std::string no_item = Fpl("-TEST FLIGHT)");
  // "(FPL-" in the first line makes Parse try the flight plan patterns, but the match starts at
  // "(ABC-" in the second. createBodyData then reads ABC as the category and refuses it, which is
  // the one failure that keeps a category.
  const std::string later_type =
      "(FPL-\n(ABC-ABC123-IS\n-A320/M-SDE2E3FGHIJ1RWY/LB1\n-ZZAA0800\n"
      "-N0450F330 DCT PNT1 DCT\n-ZZBB0200 ZZCC\n-PBN/A1B1)";
  // The messages quote the body after trimming: the departure loses its two leading blanks and the
  // final line feed but keeps the line feed inside, which is what stops its pattern from matching.
  const std::vector<Case> cases = {
      {"no category",
       "hello (world)",
       {"", {}, "no category found in body text"}},
      {"empty body", "", {"", {}, "no category found in body text"}},
      {"unknown message type",
       "(CHG-ABC123-ZZAA-ZZBB)",
       {"", {}, "no matching pattern found for body: (CHG-ABC123-ZZAA-ZZBB)"}},
      {"lower-case message type has no candidates",
       "(fpl-ABC123-ZZAA-ZZBB) (FPLX-A)",
       {"",
        {},
        "no matching pattern found for body: (fpl-ABC123-ZZAA-ZZBB) (FPLX-A)"}},
      {"departure over two lines, trimmed in the message",
       "  (DEP-ABC123/A1234-ZZAA0800\n-ZZBB)\n",
       {"",
        {},
        "no matching pattern found for body: (DEP-ABC123/A1234-ZZAA0800\n"
        "-ZZBB)"}},
      {"flight plan without alternate airport",
       no_alternate,
       {"", {}, "no matching pattern found for body: " + no_alternate}},
      {"flight plan without item in its last field",
       no_item,
       {"", {}, "no matching pattern found for body: " + no_item}},
      {"flight-plan match starts at a later message type",
       later_type,
       {"ABC", {}, "invalid message type: ABC"}},
      {"arrival preceded by a line of its own",
       "NOTE\n(ARR-ABC123/A1234-ZZAA-ZZBB0955)",
       {"",
        {},
        "no matching pattern found for body: NOTE\n"
        "(ARR-ABC123/A1234-ZZAA-ZZBB0955)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectParse(c.body, c.want);
  }
}

// A stray byte in a flight plan's route is one more character of the route.
TEST(BodyParserTest, StrayByteInRoute) {
  // The parser keeps a view of this text, which works without a variable because a string literal
  // lives as long as the program.
  BodyParser parser = NewBodyParser(
      "(FPL-ABC123-IS\n-A320/M-SDE2E3FGHIJ1RWY/LB1\n-ZZAA0800\n"
      "-N0450F330 DCT P\xffNT1 DCT\n-ZZBB0200 ZZCC\n-PBN/A1B1)",
      bodyPatterns());
  BodyParseResult got = parser.Parse();
  ASSERT_TRUE(got.status) << got.status.error().Message();
  // The route must hold the original byte 0xFF and not a replacement character, so captures have
  // to refer to the text as it was received.
  EXPECT_EQ(std::get<domain::FPL>(got.data).Route, "DCT P\xffNT1 DCT");
}

// parseOther must find, for every item, what a plain leftmost search of the
// item's pattern finds in the whole text.
TEST(ParseOtherTest, AgreesWithPlainSearch) {
  // The eight indicators are mixed with hyphens, separators, values and a stray byte, so the texts
  // contain repeated items, hyphens in front of an indicator and indicators with no usable value
  // behind them.
  const std::vector<std::string> tokens = {
      "NAV/", "RMK/", "SEL/", "PBN/",     "EET/", "PER/", "REG/", "RIF/", "-",
      " ",    "\n",   "A1B1", "ZZXX0130", "ABC",  "X",    "_9",   "\xff", "/"};
  // A fixed seed, so that a failure comes back on the next run with the same library.
  std::mt19937 rng(777);
  std::uniform_int_distribution<std::size_t> pick(0, tokens.size() - 1);
  std::uniform_int_distribution<int> length(0, 14);
  // The group names of the items; the remark's is "remark", not "rmk".
  const std::vector<std::string> keys = {"nav", "remark", "sel", "pbn",
                                         "eet", "per",    "reg", "rif"};
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += tokens[pick(rng)];
    const GroupMap got = parseOther(text);
    // Built with extract, which searches without the indicator shortcut, and filled in pattern
    // order as parseOther does. Both maps hold views into `text`, which lives until the end of the
    // round.
    GroupMap want;
    const Subject subject(text);
    for (const Regex* re : otherPatterns()) {
      std::optional<GroupMap> found = extract(subject, *re);
      if (!found) continue;
      for (const std::string& name : re->GroupNames()) {
        // The value is already trimmed by extract. A group that took no part in the match is
        // entered as well, as in parseOther; otherwise the sizes compared below would differ.
        if (!name.empty()) want.Set(name, found->Get(name));
      }
    }
    for (const std::string& key : keys) {
      ASSERT_EQ(got.Get(key), want.Get(key))
          << key << " in " << testing::PrintToString(text);
      // Equal texts do not tell an absent item from an empty one. An absent name gives a null data
      // pointer, so this catches an item that one side found and the other did not.
      ASSERT_EQ(got.Get(key).data() == nullptr, want.Get(key).data() == nullptr)
          << key;
    }
    // Catches entries under names that are not in `keys`, which the loop above would miss.
    ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace parsers
