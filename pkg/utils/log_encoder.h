#ifndef PKG_UTILS_LOG_ENCODER_H_
#define PKG_UTILS_LOG_ENCODER_H_

#include <string>
#include <string_view>

#include "internal/core/instant.h"
#include "internal/core/source_location.h"
#include "pkg/utils/log_config.h"

namespace utils {

// One diagnostic log entry before encoding.
struct Entry {
  Level level = Level::kWarn;
  core::Instant time;
  core::SourceLocation caller;
  std::string_view message;
  std::string_view stack;  // empty when the entry carries none
};

// Appends `t` (taken at its own UTC offset) in the form of `encoder`:
// RFC 3339 ("2024-08-14T06:29:24.5Z", "2024-08-14T06:29:24+02:00"), ISO
// 8601 ("2024-08-14T06:29:24.500+0200"), epoch milliseconds or seconds as a
// JSON floating-point number, epoch nanoseconds as an integer, or a custom
// layout as a JSON string. A layout is a strftime(3) format applied to the
// wall clock of `t`, extended by "%N" (nine fraction digits) and "%3N",
// "%6N" (milliseconds, microseconds).
void AppendEncodedTime(std::string& out, const core::Instant& t,
                       const TimeEncoder& encoder);

// "2024-08-14T06:29:24.500+0200": milliseconds, Z for offset zero.
void AppendIso8601(std::string& out, const core::Instant& t);

// The caller as "dir/file.cc:42" (the last directory, the file and the
// line) or, with `full`, the whole path of the source file and the line.
std::string CallerText(const core::SourceLocation& loc, bool full);

// The level as the "levelEncoder" names it: "capital" (WARN),
// "capitalColor" (WARN in terminal colour), "color" (warn in terminal
// colour), anything else lower case (warn).
std::string LevelText(Level level, std::string_view level_encoder);

// Appends the entry as one compact JSON object followed by the line
// ending. Members, each only when its key is set: level (only with a
// "levelEncoder"), time (integer nanoseconds without a "timeEncoder"),
// caller, function, message, and the stack trace when the entry has one.
void AppendJsonEntry(std::string& out, const EncoderConfig& config,
                     const Entry& entry);

// Appends the entry in the human-readable form of the fallback logger:
// ISO 8601 time, tab, level in capitals, tab, short caller, tab, message,
// then the stack trace on the next lines when the entry has one, and a line
// feed.
void AppendConsoleEntry(std::string& out, const Entry& entry);

// The stack of the calling thread, one frame per two lines ("function",
// then a tab and the module and address), without the innermost `skip`
// frames and without this function's own frame.
std::string CaptureStack(int skip);

}  // namespace utils

#endif  // PKG_UTILS_LOG_ENCODER_H_
