#ifndef INTERNAL_PARSERS_WARNING_CAPTURE_TEST_UTIL_H_
#define INTERNAL_PARSERS_WARNING_CAPTURE_TEST_UTIL_H_

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/diagnostic_log.h"
#include "internal/core/utf8.h"

namespace parsers {

// A diagnostic log for the parsers' tests: it keeps the messages of the
// warnings reported to it, in order, as the log's entries carry them (bytes
// outside UTF-8 as U+FFFD), and counts how often it was opened.
class WarningCapture : public core::DiagnosticLog, public core::Warnings {
 public:
  // One shared capture, for tests that parse through it and read it back.
  static WarningCapture& Get() {
    static WarningCapture* capture = new WarningCapture();
    return *capture;
  }

  core::Warnings& Open() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++opened_;
    return *this;
  }

  void Warn(std::string_view msg, core::SourceLocation) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string text;
    core::AppendSanitizedUtf8(text, msg, /*replace_nul=*/false);
    messages_.push_back(std::move(text));
  }

  // The messages reported since the previous call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(messages_, {});
  }

  // How often the log was opened since the previous call.
  int TakeOpened() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(opened_, 0);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
  int opened_ = 0;
};

}  // namespace parsers

#endif  // INTERNAL_PARSERS_WARNING_CAPTURE_TEST_UTIL_H_
