#ifndef INTERNAL_CORE_LOGGER_H_
#define INTERNAL_CORE_LOGGER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/source_location.h"

namespace logging {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// One named field of a log entry: a text, an integer or an error (written as
// its whole message chain). A Field only borrows what it names: build it in
// the logging call's argument list.
class Field {
 public:
  enum class Kind { kString, kInt, kError };

  static Field String(std::string_view key, std::string_view value) {
    Field f(Kind::kString, key);
    f.str_ = value;
    return f;
  }
  static Field Int(std::string_view key, int64_t value) {
    Field f(Kind::kInt, key);
    f.int_ = value;
    return f;
  }
  static Field Err(std::string_view key, const core::Error& value) {
    Field f(Kind::kError, key);
    f.err_ = &value;
    return f;
  }

  Kind kind() const { return kind_; }
  std::string_view key() const { return key_; }
  std::string_view str() const { return str_; }
  int64_t integer() const { return int_; }
  const core::Error& error() const { return *err_; }

 private:
  Field(Kind kind, std::string_view key) : kind_(kind), key_(key) {}

  Kind kind_;
  std::string_view key_;
  std::string_view str_;
  int64_t int_ = 0;
  const core::Error* err_ = nullptr;
};

using Fields = std::initializer_list<Field>;

// Where finished entries go: called with one whole entry (line end
// included), under the logger's lock. The default writes it to standard
// error with one write(2).
using Writer = std::function<void(std::string_view entry)>;

struct LoggerOptions {
  bool console = false;        // console preset, else the JSON preset
  Level level = Level::kInfo;  // entries below it are dropped
  Writer writer;               // empty: standard error
};

// Settings for tests and benchmarks; the service keeps the defaults.
struct LoggerHooks {
  // JSON preset only: per level and message, in windows of one second, the
  // first 100 entries and then every 100th are written. False writes all.
  bool sampling = true;
  // The clocks; empty means the system clocks. `wall_clock` stamps entries,
  // `monotonic_clock` times the sampling windows.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock;
};

// The service's structured logger. Safe for use from any thread: each entry
// is encoded privately and handed to the writer whole, under a lock. The
// caller member is the call site (core::SourceLocation), entries at error
// level carry a stack trace, and the JSON preset samples repeated entries.
class Logger {
 public:
  explicit Logger(LoggerOptions options, LoggerHooks hooks = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Debug(std::string_view msg, Fields fields = {},
             core::SourceLocation loc = core::SourceLocation::current());
  void Info(std::string_view msg, Fields fields = {},
            core::SourceLocation loc = core::SourceLocation::current());
  void Warn(std::string_view msg, Fields fields = {},
            core::SourceLocation loc = core::SourceLocation::current());
  void Error(std::string_view msg, Fields fields = {},
             core::SourceLocation loc = core::SourceLocation::current());
  // An error entry that records what became of a piece of work (a telegram
  // given up, for one): never sampled away, however many come.
  void Fate(std::string_view msg, Fields fields = {},
            core::SourceLocation loc = core::SourceLocation::current());

  // True when entries of `level` are written (not counting sampling).
  bool Enabled(Level level) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The level named exactly "debug", "warn" or "error"; info for any other
// text, "info" and "WARN" included.
Level ParseLevel(std::string_view name);

}  // namespace logging

#endif  // INTERNAL_CORE_LOGGER_H_
