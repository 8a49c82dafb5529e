#ifndef INTERNAL_ADAPTER_PARSER_AVIATION_PARSER_H_
#define INTERNAL_ADAPTER_PARSER_AVIATION_PARSER_H_

#include <memory>
#include <string_view>

#include "internal/adapter/parser/parser.h"
#include "internal/core/diagnostic_log.h"
#include "internal/domain/aviation.h"

namespace adapter {

// The Parser port backed by parsers::Parse, reporting warnings to the
// diagnostic log it holds. One instance serves every thread of the service.
// Never returns null.
class AviationParser : public Parser {
 public:
  explicit AviationParser(core::DiagnosticLog& diagnostics)
      : diagnostics_(diagnostics) {}
  std::unique_ptr<domain::ParsedMessage> Parse(std::string_view raw) override;

 private:
  core::DiagnosticLog& diagnostics_;
};

// The parser the service hands to its processor, with the process's
// diagnostic log.
std::unique_ptr<AviationParser> ProvideParser();

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_PARSER_AVIATION_PARSER_H_
