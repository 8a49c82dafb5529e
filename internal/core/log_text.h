#ifndef INTERNAL_CORE_LOG_TEXT_H_
#define INTERNAL_CORE_LOG_TEXT_H_

#include <span>
#include <string>
#include <string_view>

#include "internal/core/source_location.h"

namespace core {

// The severities of log entries, least severe first. The service logger
// uses debug to error; the parser diagnostic log uses them all.
enum class LogLevel { kDebug, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelName(LogLevel level);
// The same in capitals: "WARN".
std::string_view UpperLevelName(LogLevel level);

// Appends "dir/file.cc:123": the last directory and the file name of `loc`,
// or its whole path when `full`.
void AppendCaller(std::string& out, const SourceLocation& loc,
                  bool full = false);

// Appends the frames of a backtrace(3), outermost last, two lines each: the
// demangled function ("??" when the frame has no name) and, after a tab,
// the frame as backtrace_symbols(3) gives it. Frames are separated by a
// line feed; nothing follows the last.
void AppendStack(std::string& out, std::span<void* const> frames);

}  // namespace core

#endif  // INTERNAL_CORE_LOG_TEXT_H_
