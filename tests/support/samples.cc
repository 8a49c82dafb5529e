#include "tests/support/samples.h"

#include <fstream>
#include <iterator>

#include "tests/support/servers.h"

namespace testsupport {

domain::ParsedMessage DepartureRecord(const std::string& uuid,
                                      const std::string& message_id) {
  domain::ParsedMessage msg;
  msg.Uuid = uuid;
  msg.MessageID = message_id;
  msg.DateTime = "141230";
  msg.PriorityIndicator = "FF";
  msg.PrimaryAddress = "KLAXZQZX";
  msg.SecondaryAddresses = " EGLLZPZX";
  msg.Originator = "KSFOZOZX";
  msg.OriginatorDateTime = "141229";
  msg.Category = "DEP";
  msg.Body = "(DEP-TST123-KSFO1225-KLAX)\n";
  msg.Content =
      "ZCZC " + message_id +
      " 141230\nFF KLAXZQZX\n141229 KSFOZOZX\n(DEP-TST123-KSFO1225-KLAX)\nNNNN";
  domain::DEP dep;
  dep.Category = "DEP";
  dep.AircraftID = "TST123";
  dep.DepartureAirport = "KSFO";
  dep.DepartureTime = "1225";
  dep.Destination = "KLAX";
  dep.OtherInfo = "<A&B>";
  msg.BodyData = dep;
  msg.ReceivedAt = core::Instant(1723616964, 123456789, 7200);
  msg.ParsedAt = core::Instant(1723616964, 500000000);
  msg.NeedDispatch = true;
  msg.Parsed = true;
  msg.Comments = "not stored";
  return msg;
}

const char kDepartureTelegram[] =
    "ZCZC QXA123 141230\nFF KLAXZQZX\nEGLLZPZX\n141229 KSFOZOZX\n"
    "(DEP-ABC123/A1234-ZZAA0800-ZZBB)\nNNNN\n";
const char kCancellationTelegram[] =
    "ZCZC QXA124 141231\nFF KLAXZQZX\n141229 KSFOZOZX\n"
    "(CNL-ABC123-ZZAA-ZZBB)\nNNNN\n";

std::string ExampleTelegram(const std::string& file) {
  std::ifstream in(SourceDir() + "/examples/" + file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

}  // namespace testsupport
