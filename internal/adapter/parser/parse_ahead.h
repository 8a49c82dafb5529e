#ifndef INTERNAL_ADAPTER_PARSER_PARSE_AHEAD_H_
#define INTERNAL_ADAPTER_PARSER_PARSE_AHEAD_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/adapter/parser/parser.h"
#include "internal/domain/aviation.h"

namespace adapter {

// A Parser that can parse the telegram due next ahead of time, while its
// caller waits for a round trip of the one before. Parse(raw) hands out the
// record kept by ParseAhead(raw) when `raw` holds the same bytes, and
// otherwise drops that record and parses `raw` itself; a kept record is
// handed out once at most. For one thread at a time; borrows the parser it
// wraps.
class ParseAheadParser : public Parser {
 public:
  explicit ParseAheadParser(Parser& inner) : inner_(inner) {}

  std::unique_ptr<domain::ParsedMessage> Parse(std::string_view raw) override;

  // Parses `raw` now and keeps the record for the next Parse, in place of
  // any kept before; an empty `raw` only drops what is kept.
  void ParseAhead(std::string_view raw);

 private:
  Parser& inner_;
  std::string raw_;
  std::unique_ptr<domain::ParsedMessage> kept_;
};

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_PARSER_PARSE_AHEAD_H_
