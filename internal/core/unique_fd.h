#ifndef INTERNAL_CORE_UNIQUE_FD_H_
#define INTERNAL_CORE_UNIQUE_FD_H_

namespace core {

// Owns one file descriptor and closes it when destroyed or reset.
// Move-only; -1 means none. Not safe for concurrent use.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` (may be -1, e.g. the result of a failed open).
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing: the caller closes what it returns.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and takes `fd`. A failed close is
  // not retried: on Linux the descriptor is gone either way.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace core

#endif  // INTERNAL_CORE_UNIQUE_FD_H_
