#include "tools/telegram_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace tools {
namespace {

// True for a line (with its line end) that is "NNNN" and nothing else.
bool IsEndOfMessage(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line == "NNNN";
}

}  // namespace

core::Result<std::string> ReadInput(const std::string& path) {
  if (path == "-") {
    std::string data((std::istreambuf_iterator<char>(std::cin)),
                     std::istreambuf_iterator<char>());
    if (std::cin.bad()) {
      return core::Error(core::Code::kIo, "cannot read standard input");
    }
    return data;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return core::Errorf(core::Code::kIo, "cannot read {}: {}", path,
                        std::strerror(errno));
  }
  std::string data((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  if (in.bad()) {
    return core::Errorf(core::Code::kIo, "cannot read {}: {}", path,
                        std::strerror(errno));
  }
  return data;
}

std::vector<std::string_view> SplitTelegrams(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t line = 0;
  while (line < text.size()) {
    std::size_t end = text.find('\n', line);
    const std::size_t next =
        end == std::string_view::npos ? text.size() : end + 1;
    if (IsEndOfMessage(text.substr(line, next - line))) {
      out.push_back(text.substr(start, next - start));
      start = next;
    }
    line = next;
  }
  const std::string_view rest = text.substr(start);
  if (rest.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) {
    out.push_back(rest);
  }
  return out;
}

}  // namespace tools
