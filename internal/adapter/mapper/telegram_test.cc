/*
 * Checks the mapper from record to row: which uuid texts are accepted, refused or generated, that
 * each field lands in its own column, and what happens to bytes the database would refuse. Most
 * tests fill a record, call ToDBRow and compare the row, either as a whole or only in the columns
 * the case is about. Body JSON is compared as exact text where member order and escapes matter,
 * and parsed where only single members do.
 */
#include "internal/adapter/mapper/telegram.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/samples.h"

namespace mapper {
namespace {

// The bytes of 123e4567-e89b-42d3-a456-426614174000, two hex digits to a byte.
constexpr core::UuidBytes kUuid = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b,
                                   0x42, 0xd3, 0xa4, 0x56, 0x42, 0x66,
                                   0x14, 0x17, 0x40, 0x00};

// Leaves every other field at its default, so that the uuid alone decides whether the row is made.
domain::ParsedMessage MessageWithUuid(std::string uuid) {
  domain::ParsedMessage msg;
  msg.Uuid = std::move(uuid);
  return msg;
}

// The forms differ in length (36 characters with hyphens, 38 in braces, 45 with the urn prefix, 32
// bare digits) and in letter case, yet all must give the same 16 bytes.
TEST(TelegramMapperTest, AcceptsEveryUuidTextForm) {
  struct Case {
    std::string name;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"canonical", "123e4567-e89b-42d3-a456-426614174000"},
      {"upper case", "123E4567-E89B-42D3-A456-426614174000"},
      {"braces", "{123e4567-e89b-42d3-a456-426614174000}"},
      {"urn prefix", "urn:uuid:123e4567-e89b-42d3-a456-426614174000"},
      {"urn prefix upper case",
       "URN:UUID:123E4567-E89B-42D3-A456-426614174000"},
      {"32 digits", "123e4567e89b42d3a456426614174000"},
  };
  TelegramMapper mapper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<TelegramRow> row = mapper.ToDBRow(MessageWithUuid(c.input));
    ASSERT_TRUE(row.has_value()) << row.error().Message();
    EXPECT_EQ(row->uuid, kUuid);
  }
}

TEST(TelegramMapperTest, RefusesOtherUuidTexts) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // whole message chain
  };
  // Each input gets past the checks before the one it names. The first has 4 + 19 = 23 characters,
  // the length of no accepted form. The second has 9 + 36 = 45, the length of the urn form, so its
  // prefix is what fails. The third has the canonical length and hyphens, and fails on its last
  // letter.
  const std::vector<Case> cases = {
      {"message identifier of another shape", "msg-1723616964123456789",
       "invalid UUID: invalid UUID length: 23"},
      {"45 characters without urn prefix",
       "urn:uuix:123e4567-e89b-42d3-a456-426614174000",
       "invalid UUID: invalid urn prefix: \"urn:uuix:\""},
      {"letter outside the hex digits", "123e4567-e89b-42d3-a456-42661417400g",
       "invalid UUID: invalid UUID format"},
  };
  TelegramMapper mapper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<TelegramRow> row = mapper.ToDBRow(MessageWithUuid(c.input));
    ASSERT_FALSE(row.has_value());
    // The first "invalid UUID: " is added by ToDBRow's Wrap and the rest is the parser's own
    // message; the code must survive the wrapping.
    EXPECT_EQ(row.error().Message(), c.want);
    EXPECT_TRUE(row.error().Is(core::Code::kInvalidArgument));
  }
}

TEST(TelegramMapperTest, EmptyUuidGetsFreshRandomUuid) {
  TelegramMapper mapper;
  const domain::ParsedMessage msg;
  core::Result<TelegramRow> a = mapper.ToDBRow(msg);
  core::Result<TelegramRow> b = mapper.ToDBRow(msg);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->uuid, b->uuid);
  // The version is the high half of byte 6 and the variant the top two bits of byte 8, binary 10.
  // In kUuid these are 0x42 >> 4 = 4 and 0xa4 >> 6 = 2.
  EXPECT_EQ(a->uuid[6] >> 4, 4) << "version 4";
  EXPECT_EQ(a->uuid[8] >> 6, 2) << "variant 1";
  // The generated uuid is found in the row only; the record is not updated with it, so mapping the
  // same record twice gives two different keys.
  EXPECT_TRUE(msg.Uuid.empty());
}

TEST(TelegramMapperTest, CopiesFieldsInColumnOrder) {
  domain::ParsedMessage msg = testsupport::DepartureRecord(
      "123e4567-e89b-42d3-a456-426614174000", "QXA123");
  msg.Content = "ZCZC QXA123 141230\r\nFF KLAXZQZX\r\nNNNN";
  msg.ParsedAt = core::Instant(1723616965, 0);

  core::Result<TelegramRow> row = TelegramMapper().ToDBRow(msg);
  ASSERT_TRUE(row.has_value()) << row.error().Message();

  // Compared as a whole below, so two swapped columns fail the test, and so does a set
  // replaced_bytes, which is left false here.
  TelegramRow want;
  want.uuid = kUuid;
  want.message_id = "QXA123";
  want.date_time = "141230";
  want.priority_indicator = "FF";
  want.primary_address = "KLAXZQZX";
  // The leading space is expected: the mapper does not trim.
  want.secondary_addresses = " EGLLZPZX";
  want.originator = "KSFOZOZX";
  want.originator_date_time = "141229";
  want.category = "DEP";
  want.content = "ZCZC QXA123 141230\r\nFF KLAXZQZX\r\nNNNN";
  want.body_data =
      R"({"category":"DEP","aircraft_id":"TST123","departure_airport":"KSFO",)"
      R"("departure_time":"1225","destination":"KLAX",)"
      R"("estimated_elapsed_time":"","other_info":"\u003cA\u0026B\u003e"})";
  want.received_at = core::Instant(1723616964, 123456789, 7200);
  want.parsed_at = core::Instant(1723616965, 0);
  want.dispatched_at = core::Instant();
  want.need_dispatch = true;
  EXPECT_EQ(*row, want);
}

// A record that holds little but its raw content still makes a row: missing texts become empty
// strings, while a missing body becomes std::nullopt.
TEST(TelegramMapperTest, EnvelopeFailureRecordKeepsZeroValues) {
  domain::ParsedMessage msg;
  msg.Uuid = "123e4567-e89b-42d3-a456-426614174000";
  msg.Content = "garbage";
  core::Result<TelegramRow> row = TelegramMapper().ToDBRow(msg);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->content, "garbage");
  EXPECT_EQ(row->message_id, "");
  EXPECT_FALSE(row->body_data.has_value());
  EXPECT_TRUE(row->received_at.IsZero());
  EXPECT_TRUE(row->parsed_at.IsZero());
  EXPECT_TRUE(row->dispatched_at.IsZero());
  EXPECT_FALSE(row->need_dispatch);
}

// The database refuses NUL and bytes outside UTF-8 in text and jsonb, so
// every text column and the body JSON must carry U+FFFD in their place.
TEST(TelegramMapperTest, ReplacesNulAndInvalidBytes) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // The NUL input needs its length of 3, as a plain literal would end at the NUL. The literals are
  // split before B because B is a hex digit and would be read as part of the escape. In the last
  // case 0xc3 opens a two-byte sequence that never ends, and gives one U+FFFD.
  const std::vector<Case> cases = {
      {"clean text is unchanged", "A\xc3\xa9 B\r\n", "A\xc3\xa9 B\r\n"},
      {"NUL", std::string("A\0B", 3),
       "A\xef\xbf\xbd"
       "B"},
      {"stray byte",
       "A\xff"
       "B",
       "A\xef\xbf\xbd"
       "B"},
      {"truncated sequence at end", "AB\xc3", "AB\xef\xbf\xbd"},
  };
  TelegramMapper mapper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::ParsedMessage msg;
    // All nine texts get the same input, so a column that skips the cleaning shows up whichever it
    // is.
    msg.MessageID = msg.DateTime = msg.PriorityIndicator = msg.PrimaryAddress =
        msg.SecondaryAddresses = msg.Originator = msg.OriginatorDateTime =
            msg.Category = msg.Content = c.input;
    domain::CNL cnl;
    cnl.Category = "CNL";
    cnl.OtherInfo = c.input;
    msg.BodyData = cnl;
    core::Result<TelegramRow> row = mapper.ToDBRow(msg);
    ASSERT_TRUE(row.has_value());
    const std::vector<std::string> texts = {row->message_id,
                                            row->date_time,
                                            row->priority_indicator,
                                            row->primary_address,
                                            row->secondary_addresses,
                                            row->originator,
                                            row->originator_date_time,
                                            row->category,
                                            row->content};
    for (const std::string& text : texts) EXPECT_EQ(text, c.want);

    ASSERT_TRUE(row->body_data.has_value());
    // Searched in the raw text, before parsing: the escape is valid JSON, so the parse below would
    // accept what jsonb refuses.
    EXPECT_EQ(row->body_data->find("\\u0000"), std::string::npos);
    nlohmann::json body = nlohmann::json::parse(*row->body_data);
    EXPECT_EQ(body.at("other_info").get<std::string>(), c.want);
    // The flag must be set exactly when the input was altered: false for the clean text, true for
    // the other three.
    EXPECT_EQ(row->replaced_bytes, c.want != c.input);

    // A replacement in the body alone counts too.
    msg.MessageID = msg.DateTime = msg.PriorityIndicator = msg.PrimaryAddress =
        msg.SecondaryAddresses = msg.Originator = msg.OriginatorDateTime =
            msg.Category = msg.Content = "clean";
    row = mapper.ToDBRow(msg);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->replaced_bytes, c.want != c.input);
  }
}

// A modification record and the profile's extra members go into body_data
// as the published record carries them, amendments as an array.
TEST(TelegramMapperTest, ModificationRecordAndExtraMembers) {
  domain::CHG chg;
  chg.Category = "CHG";
  chg.AircraftID = "ABC123";
  chg.DepartureAirport = "EGLL";
  chg.DestinationAirport = "KJFK";
  chg.DateOfFlight = "261220";
  // The 7 bytes of the second value are RMK/A, a NUL and B, which checks that the replacement also
  // reaches text nested inside the array.
  chg.Amendments = {{"9", "B738/M"}, {"18", std::string("RMK/A\0B", 7)}};
  domain::ParsedMessage msg;
  msg.Category = "CHG";
  msg.BodyData = chg;
  core::Result<TelegramRow> row = TelegramMapper().ToDBRow(msg);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->category, "CHG");
  ASSERT_TRUE(row->body_data.has_value());
  EXPECT_EQ(*row->body_data,
            "{\"category\":\"CHG\",\"aircraft_id\":\"ABC123\","
            "\"departure_airport\":\"EGLL\",\"destination_airport\":\"KJFK\","
            "\"date_of_flight\":\"261220\",\"amendments\":[{\"field\":\"9\","
            "\"value\":\"B738/M\"},{\"field\":\"18\",\"value\":"
            "\"RMK/A\xef\xbf\xbd"
            "B\"}]}");

  domain::ARR arr;
  arr.Category = "ARR";
  arr.PlannedDestination = "KJFK";
  msg.BodyData = arr;
  row = TelegramMapper().ToDBRow(msg);
  ASSERT_TRUE(row.has_value());
  // Only two members matter here, so the JSON is parsed. The date of flight was never set and must
  // be left out altogether, not written as an empty string.
  const nlohmann::json body = nlohmann::json::parse(*row->body_data);
  EXPECT_EQ(body.at("planned_destination"), "KJFK");
  EXPECT_FALSE(body.contains("date_of_flight"));
}

TEST(TelegramMapperTest, FromDBRowIsNotImplemented) {
  core::Result<domain::ParsedMessage> msg =
      TelegramMapper().FromDBRow(TelegramRow{});
  ASSERT_FALSE(msg.has_value());
  EXPECT_EQ(msg.error().Message(), "FromDBRow not implemented");
}

}  // namespace
}  // namespace mapper
