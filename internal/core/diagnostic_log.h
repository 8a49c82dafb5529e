#ifndef INTERNAL_CORE_DIAGNOSTIC_LOG_H_
#define INTERNAL_CORE_DIAGNOSTIC_LOG_H_

#include <string_view>

#include "internal/core/source_location.h"

namespace core {

// Takes the warnings a parser reports about irregular input. Safe for use
// from any thread; each warning is written whole.
class Warnings {
 public:
  virtual ~Warnings() = default;
  // The caller member of the entry is `loc`, the call site.
  virtual void Warn(std::string_view msg,
                    SourceLocation loc = SourceLocation::current()) = 0;
};

// The diagnostic log as a parser holds it. The parser opens it once at the
// start of every telegram and reports that telegram's warnings to what Open
// returns, so a log that sets itself up on first use does so on the first
// telegram. Safe for use from any thread.
class DiagnosticLog {
 public:
  virtual ~DiagnosticLog() = default;
  virtual Warnings& Open() = 0;
};

}  // namespace core

#endif  // INTERNAL_CORE_DIAGNOSTIC_LOG_H_
