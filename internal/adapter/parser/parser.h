#ifndef INTERNAL_ADAPTER_PARSER_PARSER_H_
#define INTERNAL_ADAPTER_PARSER_PARSER_H_

#include <memory>
#include <string_view>

#include "internal/domain/aviation.h"

namespace adapter {

// The processor's port to parsing: turns a raw telegram into a record owned
// by the caller. A null result means the parser produced no record.
class Parser {
 public:
  virtual ~Parser() = default;
  virtual std::unique_ptr<domain::ParsedMessage> Parse(
      std::string_view raw) = 0;
};

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_PARSER_PARSER_H_
