#ifndef TOOLS_TELEGRAM_FILES_H_
#define TOOLS_TELEGRAM_FILES_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace tools {

// The whole content of `path` as raw bytes; "-" reads standard input.
// Error: "cannot read <path>: <system message>".
core::Result<std::string> ReadInput(const std::string& path);

// Cuts a stream of telegrams after each line that holds "NNNN". A remainder
// after the last such line is kept as a telegram of its own unless it is
// only white space.
std::vector<std::string_view> SplitTelegrams(std::string_view text);

}  // namespace tools

#endif  // TOOLS_TELEGRAM_FILES_H_
