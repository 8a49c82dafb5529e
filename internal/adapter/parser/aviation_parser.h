#ifndef INTERNAL_ADAPTER_PARSER_AVIATION_PARSER_H_
#define INTERNAL_ADAPTER_PARSER_AVIATION_PARSER_H_

#include <memory>
#include <string_view>

#include "internal/adapter/parser/parser.h"
#include "internal/domain/aviation.h"

namespace adapter {

// The Parser port backed by parsers::Parse. Stateless: one instance serves
// every thread of the service. Never returns null.
class AviationParser : public Parser {
 public:
  std::unique_ptr<domain::ParsedMessage> Parse(std::string_view raw) override;
};

// The parser the service hands to its processor.
std::unique_ptr<AviationParser> ProvideParser();

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_PARSER_AVIATION_PARSER_H_
