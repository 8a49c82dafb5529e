#include "internal/infra/version_info/version_info.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "internal/core/version.h"
#include "internal/infra/version_info/on_demand.h"

namespace version_info {
namespace {

TEST(VersionTextTest, NamesBinaryVersionRevisionAndClients) {
  const std::string text =
      core::VersionText("telegram-parse", {.nats = "3.4.1", .pq = "15.5"});
  EXPECT_EQ(text, "telegram-parse " + std::string(core::ProjectVersion()) +
                      "\nrevision: " + std::string(core::BuildRevision()) +
                      "\nlibnats: 3.4.1\nlibpq: 15.5\n");
  // help2man takes the version from the first line's last word.
  EXPECT_TRUE(std::regex_match(std::string(core::ProjectVersion()),
                               std::regex(R"(\d+\.\d+\.\d+)")));
  EXPECT_FALSE(core::BuildRevision().empty());
}

TEST(VersionTextTest, LoadedClientVersionsAreVersionNumbers) {
  const core::ClientVersions v = LoadedClientVersions();
  EXPECT_TRUE(std::regex_match(v.nats, std::regex(R"(\d+\.\d+\.\d+.*)")))
      << v.nats;
  EXPECT_TRUE(std::regex_match(v.pq, std::regex(R"(\d+\.\d+)"))) << v.pq;
  const std::string text = VersionText("telegram-watch");
  EXPECT_NE(text.find("\nlibnats: " + v.nats + "\n"), std::string::npos);
  EXPECT_NE(text.find("\nlibpq: " + v.pq + "\n"), std::string::npos);
}

// A binary without the client libraries loads them by the sonames the
// build found; a wrong soname or symbol name would print "unknown".
TEST(VersionTextTest, OnDemandVersionsAreThoseOfTheLinkedLibraries) {
  const core::ClientVersions linked = LoadedClientVersions();
  const core::ClientVersions loaded = ClientVersionsOnDemand();
  EXPECT_EQ(loaded.nats, linked.nats);
  EXPECT_EQ(loaded.pq, linked.pq);
  EXPECT_EQ(VersionTextOnDemand("telegram-parse"),
            VersionText("telegram-parse"));
}

}  // namespace
}  // namespace version_info
