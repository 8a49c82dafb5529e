#ifndef INTERNAL_CORE_SOURCE_LOCATION_H_
#define INTERNAL_CORE_SOURCE_LOCATION_H_

#include <cstdint>
#include <source_location>

namespace core {

// The call site of a log entry: `SourceLocation::current()` as a default
// argument yields the caller's file, line, column and function name.
//
// It is std::source_location wherever the standard library provides it.
// libstdc++ builds that class on a compiler builtin that not every compiler
// has (clang before 15 lacks it and the header then declares nothing), so
// there the same interface is made from the older builtins every supported
// compiler has; only function_name() differs: the plain name of the function
// instead of its full signature.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(
      const char* file = __builtin_FILE(),
      const char* function = __builtin_FUNCTION(),
      std::uint_least32_t line = __builtin_LINE(),
      std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    loc.column_ = column;
    return loc;
  }

  constexpr SourceLocation() noexcept = default;

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};
#endif

}  // namespace core

#endif  // INTERNAL_CORE_SOURCE_LOCATION_H_
