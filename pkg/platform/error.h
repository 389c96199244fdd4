// Error values: either no error (default-constructed) or a message.
//
// Errors are returned as the last result of an operation and tested with
//   if (auto err = Step()) return err;
// An Error is cheap to copy: copies share one immutable representation, and
// two errors compare equal only when one is a copy of the other, so a
// well-known value such as EndOfStream() is recognised by identity, never by
// its text.
#ifndef KALVO_PKG_PLATFORM_ERROR_H_
#define KALVO_PKG_PLATFORM_ERROR_H_

#include <memory>
#include <string>
#include <string_view>

namespace kalvo::platform {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // An error with the given message.
  explicit Error(std::string message);

  // An error from the operating system, "op path: text", e.g.
  // "open newfile: Permission denied". An empty path gives "op: text".
  // errnum is kept for callers that need to tell errors apart.
  static Error FromErrno(std::string_view op, std::string_view path, int errnum);

  explicit operator bool() const { return rep_ != nullptr; }

  // The message; empty when there is no error.
  const std::string& message() const;

  // The errno an error of the operating system carries, else 0.
  int sys_errno() const { return rep_ ? rep_->sys_errno : 0; }

  // Identity: the same error value, or both no error.
  bool operator==(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    int sys_errno;
  };
  std::shared_ptr<const Rep> rep_;
};

// The end of a byte stream ("EOF"). A reader returns exactly this value
// when it has no more bytes; it is not a failure.
const Error& EndOfStream();

}  // namespace kalvo::platform

#endif  // KALVO_PKG_PLATFORM_ERROR_H_
