/*
 * Checks the exposition text a Registry produces, mostly by comparing it line by line with what is
 * expected. The tests register metrics, update them through the returned references and then call
 * Text. Together they cover ordering, repeated registration, number formats, escaping and the
 * cumulative histogram lines. Each test builds its own Registry, so no counts carry over from one
 * to another.
 */
#include "internal/metrics/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace metrics {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Needs a non-empty text, as back() is called on it at once. The final line feed is checked here
// because splitting with getline gives the same lines with or without it.
void ExpectLines(const std::string& text,
                 const std::vector<std::string>& want) {
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> got = Lines(text);
  // Runs to the longer of the two lists, so a missing or surplus line is reported by its number
  // instead of being passed over.
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    EXPECT_EQ(i < got.size() ? got[i] : "<missing>",
              i < want.size() ? want[i] : "<extra>");
  }
}

TEST(RegistryTest, FixedSamplesInRegistrationOrder) {
  Registry r;
  // This 3 and the single Inc on the repeated registration below add up to the expected 4.
  r.AddCounter("jobs_total", "Jobs done.").Inc(3);
  r.AddCounter("items_total", "Items, by kind.", {{"kind", "a"}}).Inc();
  r.AddGauge("temperature", "Current\ntemperature in \\C.").Set(-1.5);
  // Comes after temperature, yet its line is expected next to kind "a": a child joins its family
  // where that family first appeared. The help text given here must not show up.
  r.AddCounter("items_total", "ignored", {{"kind", "b"}}).Inc(2);
  // Registering again returns the same counter.
  r.AddCounter("jobs_total", "Jobs done.").Inc();
  r.AddFunc("up", "Read at scrape.", "gauge", {{"dep", "x"}, {"zone", "1"}},
            [] { return 1.0; });
  // NaN from a callback still gives a sample line; the metric is not left out.
  r.AddFunc("missing", "Not readable.", "gauge", {}, [] { return NAN; });
  // These two pin the shortest number form, with an exponent for the large value and plain
  // decimals for the small one.
  r.AddGauge("big", "Large and tiny.").Set(1e20);
  r.AddGauge("tiny", "Large and tiny.").Set(0.000125);

  ExpectLines(r.Text(),
              {
                  "# HELP jobs_total Jobs done.",
                  "# TYPE jobs_total counter",
                  "jobs_total 4",
                  "# HELP items_total Items, by kind.",
                  "# TYPE items_total counter",
                  "items_total{kind=\"a\"} 1",
                  "items_total{kind=\"b\"} 2",
                  "# HELP temperature Current\\ntemperature in \\\\C.",
                  "# TYPE temperature gauge",
                  "temperature -1.5",
                  "# HELP up Read at scrape.",
                  "# TYPE up gauge",
                  "up{dep=\"x\",zone=\"1\"} 1",
                  "# HELP missing Not readable.",
                  "# TYPE missing gauge",
                  "missing NaN",
                  "# HELP big Large and tiny.",
                  "# TYPE big gauge",
                  "big 1e+20",
                  "# HELP tiny Large and tiny.",
                  "# TYPE tiny gauge",
                  "tiny 0.000125",
              });
}

// Each case names the raw value and the whole sample line it should give. Quotes, backslashes and
// line feeds gain a backslash, while bytes outside ASCII pass through unchanged.
TEST(RegistryTest, LabelValuesAreEscaped) {
  const struct {
    const char* name;
    const char* value;
    const char* want;
  } cases[] = {
      {"plain", "FPL", "m{v=\"FPL\"} 1"},
      {"quote", "say \"hi\"", "m{v=\"say \\\"hi\\\"\"} 1"},
      {"backslash", "C:\\dir", "m{v=\"C:\\\\dir\"} 1"},
      {"line feed", "a\nb", "m{v=\"a\\nb\"} 1"},
      {"utf-8 kept", "Zürich", "m{v=\"Zürich\"} 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    r.AddCounter("m", "h", {{"v", c.value}}).Inc();
    const auto lines = Lines(r.Text());
    // The help line, the type line and one sample: a line feed left unescaped would split the
    // sample and make four.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], c.want);
  }
}

TEST(RegistryTest, HistogramBucketsAreCumulativeWithInf) {
  Registry r;
  const double bounds[] = {0.001, 0.01, 0.1};
  Histogram& h = r.AddHistogram("stage_seconds", "Stage time.", bounds,
                                {{"stage", "insert"}});
  h.Observe(500us);  // first bucket
  h.Observe(1ms);    // exactly on the bound: still the first bucket
  h.Observe(5ms);    // second
  h.Observe(2s);     // only +Inf
  h.Observe(-3ns);   // a clock step back counts as zero
  // The separate buckets hold 3, 1, 0 and 1, hence 3, 4, 4 and 5 when accumulated. The sum is
  // 0.0005 + 0.001 + 0.005 + 2 + 0 = 2.0065 seconds.
  ExpectLines(r.Text(),
              {
                  "# HELP stage_seconds Stage time.",
                  "# TYPE stage_seconds histogram",
                  "stage_seconds_bucket{stage=\"insert\",le=\"0.001\"} 3",
                  "stage_seconds_bucket{stage=\"insert\",le=\"0.01\"} 4",
                  "stage_seconds_bucket{stage=\"insert\",le=\"0.1\"} 4",
                  "stage_seconds_bucket{stage=\"insert\",le=\"+Inf\"} 5",
                  "stage_seconds_sum{stage=\"insert\"} 2.0065",
                  "stage_seconds_count{stage=\"insert\"} 5",
              });
}

TEST(RegistryTest, StageBucketsSpan100MicrosecondsTo10Seconds) {
  Registry r;
  r.AddHistogram("s", "h", StageBuckets());
  const auto lines = Lines(r.Text());
  ASSERT_GE(lines.size(), 4u);
  // Index 2 is the first line after help and type, so this is the lowest bound. An unused
  // histogram still writes its buckets, at zero.
  EXPECT_EQ(lines[2], "s_bucket{le=\"0.0001\"} 0");
  // Matching both lines as one string shows that 10 is the last bound, with nothing between it and
  // +Inf.
  EXPECT_NE(r.Text().find("s_bucket{le=\"10\"} 0\ns_bucket{le=\"+Inf\"} 0\n"),
            std::string::npos);
}

}  // namespace
}  // namespace metrics
