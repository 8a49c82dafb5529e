#include "internal/adapter/parser/parse_ahead.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace adapter {
namespace {

// Records every telegram it parses; each record carries its raw text and
// the number of the parse that made it.
class CountingParser : public Parser {
 public:
  std::unique_ptr<domain::ParsedMessage> Parse(std::string_view raw) override {
    parsed.emplace_back(raw);
    auto msg = std::make_unique<domain::ParsedMessage>();
    msg->Content = std::string(raw);
    msg->MessageID = std::to_string(parsed.size());
    return msg;
  }
  std::vector<std::string> parsed;
};

struct Step {
  enum Kind { kAhead, kParse } kind;
  std::string raw;
  // For kParse: the number of the inner parse whose record comes back.
  std::string want_parse;
};

TEST(ParseAheadParserTest, HandsOutWhatWasParsedAheadOnlyForTheSameBytes) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> want_inner;
  };
  const std::vector<Case> cases = {
      {"no parse ahead", {{Step::kParse, "A", "1"}}, {"A"}},
      {"the next telegram read ahead",
       {{Step::kAhead, "A", ""},
        {Step::kParse, "A", "1"},
        {Step::kAhead, "B", ""},
        {Step::kParse, "B", "2"}},
       {"A", "B"}},
      // A held telegram is parsed again while the next one was read ahead:
      // that record is dropped, and the next one gets fresh times.
      {"another telegram comes first",
       {{Step::kAhead, "B", ""},
        {Step::kParse, "A", "2"},
        {Step::kParse, "B", "3"}},
       {"B", "A", "B"}},
      {"handed out once",
       {{Step::kAhead, "A", ""},
        {Step::kParse, "A", "1"},
        {Step::kParse, "A", "2"}},
       {"A", "A"}},
      {"bytes after a NUL count",
       {{Step::kAhead, std::string("A\0B", 3), ""},
        {Step::kParse, std::string("A\0B", 3), "1"}},
       {std::string("A\0B", 3)}},
      {"a later read ahead replaces the earlier",
       {{Step::kAhead, "A", ""},
        {Step::kAhead, "B", ""},
        {Step::kParse, "A", "3"}},
       {"A", "B", "A"}},
      {"empty drops",
       {{Step::kAhead, "A", ""},
        {Step::kAhead, "", ""},
        {Step::kParse, "A", "2"}},
       {"A", "A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingParser inner;
    ParseAheadParser p(inner);
    for (const Step& s : c.steps) {
      if (s.kind == Step::kAhead) {
        // A copy that dies at once: the parser must keep its own.
        std::string raw = s.raw;
        p.ParseAhead(raw);
        continue;
      }
      std::unique_ptr<domain::ParsedMessage> got = p.Parse(s.raw);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->Content, s.raw);
      EXPECT_EQ(got->MessageID, s.want_parse);
    }
    EXPECT_EQ(inner.parsed, c.want_inner);
  }
}

}  // namespace
}  // namespace adapter
