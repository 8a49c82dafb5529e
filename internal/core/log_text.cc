/*
 * Turns parts of a log entry into text: severity names, the call site and the addresses of a
 * stack. The Append functions add to the end of the caller's string and leave what it already
 * holds. A stack goes through backtrace_symbols in one call, then each resulting line is taken
 * apart to demangle the name in it.
 */
#include "internal/core/log_text.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>

namespace core {
namespace {

// Indexed by the numeric value of LogLevel, so both tables must keep the enum's order and length.
constexpr std::array<std::string_view, 7> kLowerNames = {
    "debug", "info", "warn", "error", "dpanic", "panic", "fatal"};
constexpr std::array<std::string_view, 7> kUpperNames = {
    "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL"};

// One frame of backtrace_symbols, "module(symbol+0x1f) [0x55d0]", as the
// demangled function on one line and the frame as given on the next.
void AppendFrame(std::string& out, std::string_view frame) {
  const size_t open = frame.find('(');
  const size_t plus = frame.find('+', open);
  const size_t close = frame.find(')', open);
  std::string function;
  if (open != std::string_view::npos && close != std::string_view::npos) {
    const size_t name_end =
        plus != std::string_view::npos && plus < close ? plus : close;
    const std::string mangled(frame.substr(open + 1, name_end - open - 1));
    if (!mangled.empty()) {
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> demangled(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
          &std::free);
      function = status == 0 && demangled ? demangled.get() : mangled;
    }
  }
  out += function.empty() ? "??" : function;
  out += "\n\t";
  out += frame;
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  const auto i = static_cast<size_t>(level);
  return i < kLowerNames.size() ? kLowerNames[i] : "unknown";
}

std::string_view UpperLevelName(LogLevel level) {
  const auto i = static_cast<size_t>(level);
  return i < kUpperNames.size() ? kUpperNames[i] : "UNKNOWN";
}

void AppendCaller(std::string& out, const SourceLocation& loc, bool full) {
  std::string_view file = loc.file_name();
  if (!full) {
    const size_t last = file.rfind('/');
    // With `last` at 0, last - 1 would wrap around. "/a/b/c.cc" becomes "b/c.cc"; "b/c.cc" has a
    // single slash and stays whole.
    if (last != std::string_view::npos && last > 0) {
      const size_t prev = file.rfind('/', last - 1);
      if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
    }
  }
  out += file;
  out += ':';
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, loc.line());
  out.append(buf, end);
}

void AppendStack(std::string& out, std::span<void* const> frames) {
  if (frames.empty()) return;
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      ::backtrace_symbols(frames.data(), static_cast<int>(frames.size())),
      &std::free);
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) out += '\n';
    AppendFrame(out, symbols ? std::string_view(symbols.get()[i]) : "??");
  }
}

}  // namespace core
