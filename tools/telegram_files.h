#ifndef TOOLS_TELEGRAM_FILES_H_
#define TOOLS_TELEGRAM_FILES_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace tools {

// The whole content of `path` as raw bytes; "-" reads standard input.
// A directory or an unreadable file is an error, never an exception.
// Error (code kIo): "cannot read <path>: <system message>".
core::Result<std::string> ReadInput(const std::string& path);

// Cuts a stream of telegrams after each line that is exactly "NNNN", the
// end-of-message signal; its line end may be "\n", "\r\n" or "\r\r\n". A
// line that holds "NNNN" among other text (a remark, a route point) does not
// cut. A remainder after the last cut is kept as a telegram of its own
// unless it is only white space. The views point into `text`.
std::vector<std::string_view> SplitTelegrams(std::string_view text);

}  // namespace tools

#endif  // TOOLS_TELEGRAM_FILES_H_
