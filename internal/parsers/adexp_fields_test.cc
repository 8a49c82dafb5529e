/*
 * Runs ADEXP messages through the parser and compares what comes out with tables of expected
 * results. The first three tests go through ParseIcao on a message wrapped by Envelope, so they
 * cover field reading, mapping and the JSON of the record together. The last two call ReadFields
 * directly through FieldLines, which turns the fields into lines of text, and shift one message
 * blank by blank past the 64-byte steps of the bitmaps. Each table row is run under a SCOPED_TRACE
 * with its name, so a failure tells which row it was.
 */
#include "internal/parsers/adexp_fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/adexp.h"
#include "internal/parsers/adexp_reader.h"
#include "internal/parsers/adexp_test_util.h"
#include "internal/parsers/icao_items.h"
#include "internal/parsers/icao_parser.h"

namespace parsers {
namespace {

using nlohmann::json;

// The first six cases fail in ReadFields, on the BEGIN and END structure. Those after them, but
// for the last, carry the wording of Mapper::Need ("-X missing") or of Mapper::Checked, which puts
// the keywords that made up an ICAO field before the reason. Only one error is reported: the
// message without ARCID lacks EOBT too, yet just ARCID is named.
TEST(AdexpParseTest, BrokenMessagesNameTheirField) {
  // Starts with a blank and ends without one, so a title goes directly before it and whatever
  // follows must bring its own blank: a hyphen opens a keyword only at the start of the text or
  // after white space.
  const std::string key = " -ARCID ABC123 -ADEP LFPG -ADES EGLL -EOBT 0040";
  const struct {
    std::string name;
    std::string raw;
    std::string category;
    std::string comments;
  } cases[] = {
      {"END without BEGIN", "-TITLE ICNL" + key + " -PT -PTID X -END RTEPTS",
       "CNL", "-END RTEPTS without BEGIN"},
      {"BEGIN without END", "-TITLE IFPL" + key + " -BEGIN RTEPTS -PT -PTID X",
       "FPL", "-BEGIN RTEPTS without END"},
      {"END of another list",
       "-TITLE IDEP" + key + " -BEGIN RTEPTS -PT -PTID X -END ADDR", "DEP",
       "-END ADDR does not close -BEGIN RTEPTS"},
      {"inner list closed by the outer END",
       "-TITLE IDEP" + key + " -BEGIN A -BEGIN B -FAC X -END A", "DEP",
       "-END A does not close -BEGIN B"},
      {"lists nested beyond any real message",
       "-TITLE ICNL" + key +
           [] {
             // Seventeen lists, L0 to L16. The reader opens sixteen and refuses the next when
             // lists_ has reached kMaxDepth, so the error names L16.
             std::string lists;
             for (int i = 0; i < 17; ++i)
               lists += " -BEGIN L" + std::to_string(i);
             return lists;
           }(),
       "CNL", "-BEGIN L16 nested too deep"},
      {"BEGIN without a name", "-TITLE IARR -BEGIN" + key, "ARR",
       "-BEGIN without a list name"},
      {"cancellation without destination",
       "-TITLE ICNL -ARCID ABC123 -ADEP LFPG -EOBT 0040", "CNL",
       "-ADES missing"},
      {"no aircraft identification", "-TITLE IDLA -ADEP LFPG -ADES EGLL", "DLA",
       "-ARCID missing"},
      {"delay without its new EOBT",
       "-TITLE IDLA -ARCID ABC123 -ADEP LFPG -ADES EGLL", "DLA",
       "-EOBT missing"},
      {"plan without total EET",
       "-TITLE IFPL" + key +
           " -ARCTYP A320 -WKTRC M -FLTRUL I -ROUTE N0450F350 DCT",
       "FPL", "-TTLEET missing"},
      {"plan without wake turbulence category",
       "-TITLE IFPL" + key + " -ARCTYP A320 -FLTRUL I -TTLEET 0100", "FPL",
       "-WKTRC missing"},
      {"plan without route",
       "-TITLE IFPL" + key + " -ARCTYP A320 -WKTRC M -FLTRUL I -TTLEET 0100",
       "FPL", "-ROUTE missing"},
      {"route without speed and level",
       "-TITLE IFPL" + key +
           " -ARCTYP A320 -WKTRC M -FLTRUL I -TTLEET 0100 -ROUTE DCT ABC",
       "FPL",
       "-SPEED -RFL -ROUTE: field 15: \"DCT\" is no cruising speed and "
       "level"},
      {"aerodrome of three letters",
       "-TITLE ICNL -ARCID ABC123 -ADEP LFP -ADES EGLL -EOBT 0040", "CNL",
       "-ADEP -EOBT: field 13: \"LFP\" is no aerodrome"},
      {"aircraft identification too long",
       "-TITLE ICNL -ARCID ABCDEFGH -ADEP LFPG -ADES EGLL", "CNL",
       "-ARCID -SSRCODE: field 7: \"ABCDEFGH\" is no aircraft "
       "identification"},
      {"flight rules unknown", "-TITLE IFPL" + key + " -FLTRUL Q -FLTTYP S",
       "FPL",
       "-FLTRUL -FLTTYP: field 8: \"QS\" is no flight rules and type of "
       "flight"},
      {"arrival without aerodrome",
       "-TITLE IARR -ARCID ABC123 -ADEP LFPG -ATA 0100", "ARR",
       "-ADARR missing"},
      {"title without a record", "-TITLE LAM -ARCID ABC123", "ADEXP-LAM",
       "no record for ADEXP title LAM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const domain::ParsedMessage msg = ParseIcao(Envelope(c.raw));
    EXPECT_FALSE(msg.Parsed);
    // The category is expected even when the list structure is broken, because the Mapper collects
    // the top-level values again after a reading error and so still has the title.
    EXPECT_EQ(msg.Category, c.category);
    EXPECT_EQ(msg.Comments, c.comments);
    EXPECT_EQ(msg.Body, c.raw + "\n");
    EXPECT_EQ(msg.Originator, "EUCHZMFP");
    EXPECT_FALSE(domain::HasBody(msg.BodyData));
  }
}

// Keywords are found by their hyphen, measured and compared several bytes
// at a time: keywords shorter than, as long as and longer than one such
// step, a hyphen that starts no keyword, and the values around them.
TEST(AdexpParseTest, KeywordsOfEveryLength) {
  // Enough for a cancellation to parse, so that a failure can only come from the fields appended.
  // The blank at its end lets their first hyphen open a keyword.
  const std::string plan = "-TITLE ICNL -ARCID ABC123 -ADEP LFPG -ADES EGLL ";
  // Eight letters are the most that Packed holds; a longer keyword packs to 0 and must still keep
  // its full name. In "-RMK X -ABc 6" the run AB ends at "c", which is no blank, so the reader
  // skips that hyphen and the value of RMK runs on. NETWORKTYPE is matched as a string, and as it
  // is no sub-field of PT it closes the PT before it.
  const struct {
    std::string name;
    std::string fields;
    std::string key;
    std::string want;  // JSON
  } cases[] = {
      {"seven letters", "-ABCDEFG 1", "ABCDEFG", R"("1")"},
      {"eight letters", "-ABCDEFGH 2", "ABCDEFGH", R"("2")"},
      {"nine letters", "-ABCDEFGHI 3", "ABCDEFGHI", R"("3")"},
      {"letters and digits beyond eight", "-ABCDEFGH1234 4", "ABCDEFGH1234",
       R"("4")"},
      {"one letter", "-A 5", "A", R"("5")"},
      {"a small letter ends no keyword", "-RMK X -ABc 6", "RMK",
       R"("X -ABc 6")"},
      {"a slash after the letters", "-RMK X -AB/C", "RMK", R"("X -AB/C")"},
      {"a hyphen inside a word", "-RMK A-B", "RMK", R"("A-B")"},
      {"a digit after the hyphen", "-RMK X -1A", "RMK", R"("X -1A")"},
      {"line breaks and tabs as blanks", "-RMK\tA\nB  \n", "RMK", R"("A B")"},
      {"the last keyword without a value", "-RMK X -XYZZY", "XYZZY", R"("")"},
      {"sub-fields of eleven letters",
       "-REFDATA -SENDER -FAC A -NETWORKTYPE AFTN -SEQNUM 1 -RMK X", "REFDATA",
       R"({"SENDER":{"FAC":"A","NETWORKTYPE":"AFTN"},"SEQNUM":"1"})"},
      {"a keyword of eleven letters ends a structured field",
       "-PT -PTID A -NETWORKTYPE B", "PT", R"({"PTID":"A"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const domain::ParsedMessage msg = ParseIcao(Envelope(plan + c.fields));
    ASSERT_TRUE(msg.Parsed) << msg.Comments;
    const json adexp = json::parse(msg.ToJson())["bodyData"]["adexp"];
    // Must stop the test here when the key is absent: operator[] on a const json object requires
    // the key to exist.
    ASSERT_TRUE(adexp.contains(c.key)) << adexp.dump();
    // Compared as parsed JSON, so spacing and the order of members do not matter.
    EXPECT_EQ(adexp[c.key], json::parse(c.want));
  }
}

// The items of field 18 in the record are what reading its other_info as
// the ICAO form reads field 18 gives, also when a value holds what looks
// like another item or white space that reading trims.
TEST(AdexpParseTest, FieldEighteenItemsAsTheIcaoFormReadsThem) {
  const std::string plan =
      "-TITLE IFPL -ARCID ABC123 -ADEP LFPG -ADES EGLL -EOBT 2350 "
      "-EOBD 241231 -ARCTYP A320 -WKTRC M -FLTRUL I -FLTTYP S "
      "-ROUTE N0450F350 DCT -TTLEET 0105 ";
  // The values choose between two paths in Mapper::Other. Plain ones are handed out as they are;
  // one that fails ReadsAsItself, through a "/", a "DOF" or an odd byte at an end, makes the
  // Mapper read its own field 18 text again. An empty second EETFIR does so as well: "EGTT 0020"
  // is stored as "EGTT0020", the empty value adds only the separating blank, and the text then
  // ends in white space.
  const struct {
    std::string name;
    std::string fields;
  } cases[] = {
      {"plain items",
       "-PBN A1B1 -NAV RNVD1 -REG FABCD -EETFIR EGTT 0020 "
       "-SEL ABCD -PER C -RIF PNT2 ZZDD -RMK TEST FLIGHT"},
      {"no item", ""},
      {"a slash in a value", "-REG F/ABCD -SEL ABCD"},
      {"an item inside a value", "-PBN A1B1 NAV/GBAS -NAV RNVD1"},
      {"an item glued to digits", "-PBN A1B1 -NAV X1REG/FABCD"},
      {"a date of flight inside an earlier item", "-STS HOSP DOF250101"},
      {"a date of flight glued", "-STS HOSP DOF/250101 -REG FABCD"},
      {"a remark that quotes items", "-RMK SEE REG/X DOF/250101"},
      {"a date of flight that is no date", "-EOBD 2412 -REG FABCD"},
      {"white space reading trims", "-RMK TCAS\u00a0 -SEL AB\r -PER C"},
      {"an empty EET part", "-EETFIR EGTT 0020 -EETFIR -RMK X"},
      {"EET with a slash", "-EETFIR EGTT/0020 -RMK X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const domain::ParsedMessage msg = ParseIcao(Envelope(plan + c.fields));
    ASSERT_TRUE(msg.Parsed) << msg.Comments;
    const json rec = json::parse(msg.ToJson())["bodyData"];
    // Members left out when empty read as empty.
    const std::string other = rec.value("other_info", "");
    // The expected values are read from the very text the record carries, so both paths are held
    // to the same result without a hand-written answer.
    const icao::OtherItems items(other);
    const struct {
      const char* member;
      std::string_view want;
    } members[] = {
        {"pbn", items.Get(icao::OtherItems::kPbn)},
        {"navigation_equipment", items.Get(icao::OtherItems::kNav)},
        {"estimated_elapsed_time", items.Get(icao::OtherItems::kEet)},
        {"selcal_code", items.Get(icao::OtherItems::kSel)},
        {"register", items.Get(icao::OtherItems::kReg)},
        {"performance_category", items.Get(icao::OtherItems::kPer)},
        {"remarks", items.Get(icao::OtherItems::kRmk)},
        {"date_of_flight", items.DateOfFlight()},
    };
    for (const auto& m : members) {
      SCOPED_TRACE(m.member);
      // A member missing from the record equals an item that reads as empty.
      EXPECT_EQ(rec.value(m.member, ""), m.want) << other;
    }
  }
}

// Each field read from `text` as "KEY=VALUE" (with `kinds`, "KIND
// KEY=VALUE/SIZE"), and the error last.
std::vector<std::string> FieldLines(const std::string& text, bool kinds) {
  const adexp::FieldsResult r = adexp::ReadFields(text);
  // Needed only to resolve names and values: a field holds offsets, which Key and Value look up in
  // Text.
  domain::AdexpData d;
  d.Text = r.text;
  std::vector<std::string> out;
  for (const domain::AdexpField& f : r.fields) {
    std::string line = std::string(d.Key(f)) + "=" + std::string(d.Value(f));
    if (kinds) {
      line = std::to_string(static_cast<int>(f.kind)) + " " + line + "/" +
             std::to_string(f.size);
    }
    out.push_back(std::move(line));
  }
  // Being empty on success, the error makes a wanted list that ends in "" also assert that reading
  // succeeded.
  out.push_back(r.error);
  return out;
}

// The text is looked at 64 bytes at a time: a message read with every
// count of blanks before it (keywords, values and list ends falling on
// each side of such a step, values longer than one) reads the same.
TEST(AdexpParseTest, FieldsWhereverTheTextFallsInItsSteps) {
  // The 150 X make a value longer than two steps. "-A-B" stays in it, as the run after its hyphen
  // ends at another hyphen, not at a blank. The three blanks after it lead Take past its two-byte
  // shortcut into PrevSet. XYZ, a sub-field of neither, closes SENDER and REFDATA together.
  const std::string message =
      "-TITLE IFPL -BEGIN RTEPTS -PT -PTID ABCDEFGHIJKLMNOP -ETO 1\n"
      "-END RTEPTS -RMK " +
      std::string(150, 'X') +
      " Y-Z -A-B\t \n-ABCDEFGHIJKL -REFDATA -SENDER -FAC X -XYZ";
  const auto read = [](const std::string& text) {
    return FieldLines(text, /*kinds=*/true);
  };
  // The size counts fields at every depth below: RTEPTS has 3, for PT, PTID and ETO. A list has
  // its name as key and no value.
  const std::vector<std::string> want = {
      "0 TITLE=IFPL/0",    "2 RTEPTS=/3",
      "1 PT=/2",           "0 PTID=ABCDEFGHIJKLMNOP/0",
      "0 ETO=1/0",         "0 RMK=" + std::string(150, 'X') + " Y-Z -A-B/0",
      "0 ABCDEFGHIJKL=/0", "1 REFDATA=/2",
      "1 SENDER=/1",       "0 FAC=X/0",
      "0 XYZ=/0",          "",
  };
  // The unshifted reading comes first and ends the test if wrong, rather than failing again for
  // every shift.
  ASSERT_EQ(read(message), want);
  // 130 goes just past two steps of 64, so each keyword and value meets every offset within a
  // step.
  for (std::size_t blanks = 1; blanks <= 130; ++blanks) {
    SCOPED_TRACE(blanks);
    EXPECT_EQ(read(std::string(blanks, ' ') + message), want);
    // Blanks at the end move the end of XYZ from the end of the text to inside it, where the
    // search for its value is bounded by n_; its value must be empty either way.
    EXPECT_EQ(read(message + std::string(blanks, ' ')), want);
  }
}

// A keyword ends at the first byte after its capitals and digits, found
// across as many 64-byte steps as it spans; one that runs on into another
// byte stays in the value before it.
TEST(AdexpParseTest, KeywordsLongerThanAStep) {
  // 142 bytes, so wherever it starts it covers at least one whole step with no keyword end in it,
  // which Reader::All has to pass over to find the end.
  const std::string long_key = "K" + std::string(140, '7') + "Z";
  // The run of Q stops at a slash and is no keyword, but its end must still be used up, or each
  // later keyword would be paired with the end of the one before.
  const std::string message = "-TITLE IFPL -" + long_key + " V1 -" +
                              std::string(70, 'Q') + "/X -RMK A\n-" + long_key +
                              "\n-ETO 1";
  const auto read = [](const std::string& text) {
    return FieldLines(text, /*kinds=*/false);
  };
  const std::vector<std::string> want = {
      "TITLE=IFPL", long_key + "=V1 -" + std::string(70, 'Q') + "/X",
      "RMK=A",      long_key + "=",
      "ETO=1",      "",
  };
  // 0 to 63 blanks give every offset within a step; 64 repeats the first one a whole step later.
  for (std::size_t blanks = 0; blanks <= 64; ++blanks) {
    SCOPED_TRACE(blanks);
    EXPECT_EQ(read(std::string(blanks, ' ') + message), want);
  }
}

}  // namespace
}  // namespace parsers
