#include "internal/infra/nats/consumer/delivery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/uuid.h"

namespace nats::consumer {
namespace {

TEST(DeliveryTest, IdentityOfEachKindOfMessage) {
  const std::string uuid = "6f1c1c9e-5d2b-4f7e-9a51-0c8d2f0e3b11";
  const Place first{"TELEGRAM", 7, true};
  struct Case {
    std::string name;
    std::string header;
    Place place;
    std::string payload;
    bool want_derived;
    std::string want;  // empty: a UUID other than the header
  };
  const std::vector<Case> cases = {
      {"UUID header as it stands", uuid, first, "ZCZC A", false, uuid},
      {"other header text is derived from the text", "tlg-42", first, "ZCZC A",
       true, DerivedUuid("tlg-42")},
      {"no header: stream, sequence and payload", "", first, "ZCZC A", true,
       DerivedUuid(std::string("TELEGRAM:7:ZCZC A"))},
      {"no place either", "", Place{}, "ZCZC A", true, DerivedUuid("msg-123")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Identity id =
        DeriveIdentity(c.header, c.place, c.payload, "$JS.ACK.x", 123);
    EXPECT_EQ(id.derived, c.want_derived);
    EXPECT_EQ(id.msg_id, c.want);
    EXPECT_TRUE(core::ParseUuid(id.msg_id).has_value());
  }
}

// A stream made again starts its sequences over: a new telegram at an old
// sequence must not take the identifier of the one stored before.
TEST(DeliveryTest, StreamMadeAgainGivesNewTelegramsNewIdentifiers) {
  const Place seq7{"TELEGRAM", 7, true};
  const Identity before = DeriveIdentity("", seq7, "ZCZC FIRST", "", 0);
  const Identity again = DeriveIdentity("", seq7, "ZCZC FIRST", "", 99);
  const Identity other = DeriveIdentity("", seq7, "ZCZC SECOND", "", 0);
  EXPECT_EQ(before.msg_id, again.msg_id) << "a redelivery keeps its id";
  EXPECT_NE(before.msg_id, other.msg_id);
  // The header's text alone decides when there is one.
  EXPECT_EQ(
      DeriveIdentity("tlg-1", seq7, "ZCZC FIRST", "", 0).msg_id,
      DeriveIdentity("tlg-1", Place{"OTHER", 1, true}, "x", "", 0).msg_id);
  EXPECT_EQ(DeriveIdentity("", seq7, "x", "$JS.ACK.reply", 0).shown,
            "$JS.ACK.reply");
}

}  // namespace
}  // namespace nats::consumer
