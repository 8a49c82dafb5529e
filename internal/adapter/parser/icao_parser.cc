/*
 * Moves the record of the profile's parse entry to the heap for the caller to own; no diagnostic
 * log is involved.
 */
#include "internal/adapter/parser/icao_parser.h"

#include "internal/parsers/icao_parser.h"

namespace adapter {

std::unique_ptr<domain::ParsedMessage> IcaoParser::Parse(std::string_view raw) {
  return std::make_unique<domain::ParsedMessage>(parsers::ParseIcao(raw));
}

std::unique_ptr<IcaoParser> ProvideIcaoParser() {
  return std::make_unique<IcaoParser>();
}

}  // namespace adapter
