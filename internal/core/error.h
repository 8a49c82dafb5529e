#ifndef INTERNAL_CORE_ERROR_H_
#define INTERNAL_CORE_ERROR_H_

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace core {

// What kind of failure an error is. Callers decide by code, never by the
// text of a message.
enum class Code {
  kUnknown = 0,
  kInvalidArgument,  // bad input or settings
  kNotFound,         // a file, stream, consumer ... does not exist
  kAlreadyExists,    // e.g. a stream of that name with other settings
  kTimeout,          // a wait ran out
  kCancelled,        // the caller's stop token asked to stop
  kUnavailable,      // a server cannot be reached or went away
  kDatabase,         // the database refused a statement
  kMessaging,        // the messaging client or server refused a request
  kIo,               // a file or stream operation failed
  kUnimplemented,
};

// What a failure means for the telegram being handled, which decides how
// the consumer treats it:
//   kTelegram  about this telegram only (the database refuses this row, the
//              server rejects this message); the server redelivers it a few
//              times, then it is given up. Unmarked errors count as this.
//   kTransient a dependency is unreachable or failing as a whole; the
//              telegram is held and retried without using up a delivery.
//   kPermanent no retry can mend it; the telegram is given up at once.
enum class Failure {
  kUnmarked = 0,
  kTelegram,
  kTransient,
  kPermanent,
};

// An error value: a code, the message of this step and an optional cause.
// Wrap() puts context in front ("context: cause") and keeps the cause
// attached, so Is() still finds the code of any error in the chain.
// Errors are cheap to copy: the cause chain is shared and immutable.
class Error {
 public:
  Error() = default;
  Error(Code code, std::string text) : code_(code), text_(std::move(text)) {}

  // The whole chain of messages, "outer: inner: innermost".
  std::string Message() const {
    if (!cause_) return text_;
    std::string out = text_;
    out += ": ";
    out += cause_->Message();
    return out;
  }
  // This step's own text, without its causes.
  const std::string& Text() const { return text_; }
  Code code() const { return code_; }
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when there is no cause).
  const Error& Root() const { return cause_ ? cause_->Root() : *this; }

  // A new error "context: <this message>" whose cause is this error. The new
  // error carries the same code.
  Error Wrap(std::string context) const& {
    Error e(code_, std::move(context));
    e.cause_ = std::make_shared<const Error>(*this);
    return e;
  }
  Error Wrap(std::string context) && {
    Error e(code_, std::move(context));
    e.cause_ = std::make_shared<const Error>(std::move(*this));
    return e;
  }

  // Marks the kind of failure, and for a transient one the dependency that
  // failed ("postgres", "nats"); the text must outlive the error (a
  // literal). Wrapping keeps the mark visible through failure().
  Error& Mark(Failure failure, std::string_view dependency = {}) & {
    failure_ = failure;
    dependency_ = dependency;
    return *this;
  }
  Error&& Mark(Failure failure, std::string_view dependency = {}) && {
    return std::move(Mark(failure, dependency));
  }

  // The outermost mark in the chain; kTelegram when nothing is marked.
  Failure failure() const {
    const Error* e = Marked();
    return e != nullptr ? e->failure_ : Failure::kTelegram;
  }
  // True when some error of the chain is marked.
  bool marked() const { return Marked() != nullptr; }
  // The failed dependency of the outermost mark, or empty.
  std::string_view dependency() const {
    const Error* e = Marked();
    return e != nullptr ? e->dependency_ : std::string_view();
  }

  // True when this error or any of its causes has `code`.
  bool Is(Code code) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->code_ == code) return true;
    }
    return false;
  }

 private:
  const Error* Marked() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->failure_ != Failure::kUnmarked) return e;
    }
    return nullptr;
  }

  Code code_ = Code::kUnknown;
  Failure failure_ = Failure::kUnmarked;
  std::string_view dependency_;
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// Builds an error with a formatted message: Errorf(Code::kIo, "open %s", p)
// is written Errorf(Code::kIo, "open {}", p).
template <typename... Args>
Error Errorf(Code code, fmt::format_string<Args...> format, Args&&... args) {
  return Error(code, fmt::format(format, std::forward<Args>(args)...));
}

// The result of a fallible operation: a value or an Error.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result(tl::expected<T, Error> e)  // NOLINT: implicit by design
      : tl::expected<T, Error>(std::move(e)) {}
  Result(Error e)  // NOLINT: implicit, so `return error;` works
      : tl::expected<T, Error>(tl::unexpect, std::move(e)) {}
};

// The result of a fallible operation without a value.
using Status = Result<void>;

// Success of a Status-returning function: `return core::Ok();`.
inline Status Ok() { return Status(); }

}  // namespace core

#endif  // INTERNAL_CORE_ERROR_H_
