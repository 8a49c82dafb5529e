#ifndef INTERNAL_PARSERS_WARNING_CAPTURE_TEST_UTIL_H_
#define INTERNAL_PARSERS_WARNING_CAPTURE_TEST_UTIL_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/utils/log.h"

namespace parsers {

// Collects the messages the diagnostic log writes. On first use it selects
// the test mode (JSON lines per ./configs/logger.test.json, relative to the
// repository root where the tests run) and points the log's standard output
// at a temporary file, before the log is set up; so it must be used before
// anything parses a telegram.
class WarningCapture {
 public:
  static WarningCapture& Get() {
    static WarningCapture* capture = new WarningCapture();
    return *capture;
  }

  // The "msg" members of the entries written since the previous call.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    std::string data;
    char buf[65536];
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, offset_ + data.size());
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    offset_ += data.size();
    std::size_t pos = 0;
    while (pos < data.size()) {
      std::size_t nl = data.find('\n', pos);
      if (nl == std::string::npos) nl = data.size();
      const std::string line = data.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.empty()) continue;
      nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.contains("msg")) {
        out.push_back(entry["msg"].get<std::string>());
      } else {
        out.push_back("<not a log entry: " + line + ">");
      }
    }
    return out;
  }

 private:
  WarningCapture() {
    ::setenv("TELE_MODE", "test", 1);
    char path[] = "/tmp/parsers_warnings_XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    utils::SetDiagnosticStdoutFd(fd_);
    (void)utils::GetDiagnosticLogger();
  }

  int fd_ = -1;
  std::size_t offset_ = 0;
};

}  // namespace parsers

#endif  // INTERNAL_PARSERS_WARNING_CAPTURE_TEST_UTIL_H_
