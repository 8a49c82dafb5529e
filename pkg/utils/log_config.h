#ifndef PKG_UTILS_LOG_CONFIG_H_
#define PKG_UTILS_LOG_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/log_text.h"

namespace utils {

// Levels of the diagnostic log, lowest first.
using Level = core::LogLevel;

// The level of a configured name: "debug", "info", "warn", "error",
// "dpanic", "panic", "fatal", each also in capitals; "" is info. Any other
// name has none.
std::optional<Level> ParseLevel(std::string_view name);
// The lower-case name of `level` ("warn").
using core::LevelName;

// How the time member of an entry is written.
struct TimeEncoder {
  enum class Kind {
    kRfc3339Nano,  // RFC 3339, up to nine fraction digits
    kRfc3339,      // RFC 3339 to the second
    kIso8601,      // milliseconds, zone as Z or +hhmm
    kMillis,       // milliseconds since the epoch, floating point
    kNanos,        // nanoseconds since the epoch, integer
    kSeconds,      // seconds since the epoch, floating point
    kLayout,       // `layout`, a strftime format (see log_encoder.h)
  };
  Kind kind = Kind::kSeconds;
  std::string layout;
};

// The members of "encoderConfig". An empty key leaves its member out of
// every entry; an absent encoder member is std::nullopt.
struct EncoderConfig {
  std::string message_key;
  std::string level_key;
  std::string time_key;
  std::string name_key;
  std::string caller_key;
  std::string function_key;
  std::string stacktrace_key;
  bool skip_line_ending = false;
  std::string line_ending;
  std::optional<std::string> level_encoder;
  std::optional<TimeEncoder> time_encoder;
  std::optional<std::string> duration_encoder;
  std::optional<std::string> caller_encoder;
  std::optional<std::string> name_encoder;
  std::string console_separator;
};

// "loggerSettings": only the level and the entry form have an effect; the
// other members are checked for their type and otherwise ignored.
struct LoggerSettings {
  std::optional<Level> level;  // absent "level" member
  EncoderConfig encoder_config;
};

// "rollingFileSettings", used in mode "prod" only.
struct RollingFileConfig {
  std::string Filename;
  int64_t MaxSize = 0;     // MiB; 0 means 100
  int64_t MaxBackups = 0;  // 0 keeps all rotated files
  int64_t MaxAge = 0;      // days; 0 keeps them regardless of age
  bool Compress = false;
};

// The diagnostic log's configuration file.
struct LoggerConfig {
  LoggerSettings logger_settings;
  RollingFileConfig rolling_file_settings;
};

// Decodes the first JSON value of `text` into a LoggerConfig whose members
// all start empty. Member names match without regard to case, an exact
// match first; members the file format does not name are ignored, as is
// everything after the first value; a null leaves its member unset. Fails
// with the decoder's message on invalid JSON, a value of the wrong type or
// an unknown level name.
core::Result<LoggerConfig> DecodeLoggerConfig(std::string_view text);

// Reads the configuration file at `path`. Errors: "error opening file: %v"
// (kNotFound or kIo) and "error decoding config: %v" (kInvalidArgument).
core::Result<LoggerConfig> loadConfig(std::string_view path);

}  // namespace utils

#endif  // PKG_UTILS_LOG_CONFIG_H_
