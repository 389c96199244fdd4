#include "pkg/platform/error.h"

#include <cstring>

namespace kalvo::platform {

Error::Error(std::string message) : rep_(std::make_shared<const Rep>(Rep{std::move(message), 0})) {}

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  // strerror_r in its GNU form may return a static string instead of
  // filling the buffer; both cases are handled by using its result.
  char buf[256];
  text += strerror_r(errnum, buf, sizeof buf);
  Error err;
  err.rep_ = std::make_shared<const Rep>(Rep{std::move(text), errnum});
  return err;
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

const Error& EndOfStream() {
  static const Error kEof("EOF");
  return kEof;
}

}  // namespace kalvo::platform
