#include "internal/adapter/parser/aviation_parser.h"

#include <gtest/gtest.h>

#include "internal/adapter/parser/icao_parser.h"
#include "internal/parsers/aviation_parser.h"
#include "internal/parsers/icao_parser.h"
#include "pkg/utils/log.h"

namespace adapter {
namespace {

// The port gives what the parse entry gives, as a record of its own.
TEST(AviationParserTest, ReturnsTheParseEntryRecord) {
  const std::string raw =
      "ZCZC QXA123 141230\nFF KLAXZQZX\n141229 KSFOZOZX\n"
      "(CNL-ABC123-ZZAA-ZZBB)\nNNNN\n";
  std::unique_ptr<AviationParser> parser = ProvideParser();
  std::unique_ptr<domain::ParsedMessage> got = parser->Parse(raw);
  ASSERT_NE(got, nullptr);
  domain::ParsedMessage want = parsers::Parse(raw, utils::ProcessDiagnostics());
  // Times and the UUID differ from one parse to the next.
  got->ReceivedAt = want.ReceivedAt;
  got->ParsedAt = want.ParsedAt;
  EXPECT_NE(got->Uuid, want.Uuid);
  got->Uuid = want.Uuid;
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(got->Parsed);

  std::unique_ptr<domain::ParsedMessage> unparsed = parser->Parse("hello");
  ASSERT_NE(unparsed, nullptr);
  EXPECT_EQ(unparsed->Content, "hello");
  EXPECT_FALSE(unparsed->Parsed);
}

// The profile's port gives what its parse entry gives; it reads a message
// without envelope, which the default leaves unparsed.
TEST(IcaoParserTest, ReturnsTheProfileRecord) {
  const std::string raw = "(CNL-ABC123-ZZAA-ZZBB-0)";
  std::unique_ptr<IcaoParser> parser = ProvideIcaoParser();
  std::unique_ptr<domain::ParsedMessage> got = parser->Parse(raw);
  ASSERT_NE(got, nullptr);
  domain::ParsedMessage want = parsers::ParseIcao(raw);
  got->ReceivedAt = want.ReceivedAt;
  got->ParsedAt = want.ParsedAt;
  got->Uuid = want.Uuid;
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(got->Parsed);
  EXPECT_FALSE(ProvideParser()->Parse(raw)->Parsed);
}

}  // namespace
}  // namespace adapter
