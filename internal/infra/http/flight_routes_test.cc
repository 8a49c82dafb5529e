#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "internal/infra/http/operations.h"

namespace httpd {
namespace {

using namespace std::chrono_literals;

constexpr char kId[] = "0b8f2c6e-3f4a-8d21-9a10-5c7e1d2b3a44";

// Flights of BAW123 and of the id kId; "SLOW" waits for its stop, "DOWN"
// fails as a database that cannot answer.
FlightLookups Fixed(std::atomic<int>& stopped) {
  return {.by_id = [](std::stop_token, std::string_view id)
              -> core::Result<std::optional<std::string>> {
            if (id == kId)
              return std::string("{\"flight_id\":\"") + kId + "\"}";
            return std::nullopt;
          },
          .by_acid = [&stopped](std::stop_token stop, std::string_view acid)
              -> core::Result<std::vector<std::string>> {
            if (acid == "SLOW") {
              while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
              ++stopped;
              return core::Error(core::Code::kCancelled, "stopped");
            }
            if (acid == "DOWN") {
              return core::Error(core::Code::kUnavailable,
                                 "connection refused");
            }
            if (acid == "BAW123") {
              return std::vector<std::string>{"{\"v\":2}", "{\"v\":1}"};
            }
            return std::vector<std::string>{};
          }};
}

TEST(FlightRoutesTest, Answers) {
  struct Case {
    std::string name, path, query;
    int want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"by aircraft id, newest first", "/flights", "acid=BAW123", 200,
       "[{\"v\":2},{\"v\":1}]\n"},
      {"aircraft id in lower case", "/flights", "x=1&acid=baw123", 200,
       "[{\"v\":2},{\"v\":1}]\n"},
      {"no flight of that aircraft", "/flights", "acid=AFR1", 200, "[]\n"},
      {"by id", "/flights/" + std::string(kId), "", 200,
       std::string("{\"flight_id\":\"") + kId + "\"}\n"},
      {"unknown id", "/flights/nope", "", 404, "no flight nope\n"},
      {"nothing asked", "/flights", "", 400,
       "give ?acid=AIRCRAFT_ID or /flights/ID\n"},
      {"aircraft id too long", "/flights", "acid=ABCDEFGH", 400,
       "acid must be 1 to 7 letters or digits\n"},
      {"aircraft id with other signs", "/flights", "acid=A%27B", 400,
       "acid must be 1 to 7 letters or digits\n"},
      {"a path below an id", "/flights/a/b", "", 404, "not found\n"},
      {"database down", "/flights", "acid=DOWN", 503, "connection refused\n"},
  };
  std::atomic<int> stopped = 0;
  FlightRoutes routes(Fixed(stopped), 2s);
  // Each answer frees the worker for the next request at once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = routes.Answer(c.path, c.query);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.body, c.want_body);
    if (r.status == 200) {
      EXPECT_EQ(r.content_type, "application/json");
    }
  }
}

// A look-up that does not answer in time costs the serving thread its wait
// once: it is answered 503 and asked to stop, and the worker serves the
// next request once it has.
TEST(FlightRoutesTest, SlowLookupIsBoundedAndStopped) {
  std::atomic<int> stopped = 0;
  FlightRoutes routes(Fixed(stopped), 100ms);
  const auto began = std::chrono::steady_clock::now();
  const Response slow = routes.Answer("/flights", "acid=SLOW");
  EXPECT_EQ(slow.status, 503);
  EXPECT_EQ(slow.body, "the database gave no answer in time\n");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  // Until the stopped look-up has ended, or at once after.
  for (int i = 0; i < 2000 && stopped == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(stopped, 1);
  Response next = routes.Answer("/flights", "acid=BAW123");
  for (int i = 0; i < 100 && next.status == 503; ++i) {
    std::this_thread::sleep_for(5ms);
    next = routes.Answer("/flights", "acid=BAW123");
  }
  EXPECT_EQ(next.status, 200);
}

}  // namespace
}  // namespace httpd
