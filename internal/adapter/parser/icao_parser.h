#ifndef INTERNAL_ADAPTER_PARSER_ICAO_PARSER_H_
#define INTERNAL_ADAPTER_PARSER_ICAO_PARSER_H_

#include <memory>
#include <string_view>

#include "internal/adapter/parser/parser.h"
#include "internal/domain/aviation.h"

namespace adapter {

// The Parser port backed by parsers::ParseIcao, the field-reading profile.
// Stateless: one instance serves every thread of the service. Never returns
// null.
class IcaoParser : public Parser {
 public:
  std::unique_ptr<domain::ParsedMessage> Parse(std::string_view raw) override;
};

std::unique_ptr<IcaoParser> ProvideIcaoParser();

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_PARSER_ICAO_PARSER_H_
