/*
 * Moves the record the parse entry returns by value to the heap; the log is held by reference and
 * must outlive the parser.
 */
#include "internal/adapter/parser/aviation_parser.h"

#include "internal/parsers/aviation_parser.h"
#include "pkg/utils/log.h"

namespace adapter {

std::unique_ptr<domain::ParsedMessage> AviationParser::Parse(
    std::string_view raw) {
  return std::make_unique<domain::ParsedMessage>(
      parsers::Parse(raw, diagnostics_));
}

std::unique_ptr<AviationParser> ProvideParser() {
  return std::make_unique<AviationParser>(utils::ProcessDiagnostics());
}

}  // namespace adapter
