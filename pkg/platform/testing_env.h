// Test-only helpers that change the process's environment for one scope and
// put it back afterwards. Header-only; not installed.
#ifndef KALVO_PKG_PLATFORM_TESTING_ENV_H_
#define KALVO_PKG_PLATFORM_TESTING_ENV_H_

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

namespace kalvo::platform::testing_env {

// Sets (or, with a null value, unsets) an environment variable.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvVar() { saved_ ? ::setenv(name_, saved_->c_str(), 1) : ::unsetenv(name_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Caps the size of files this process writes, as a full disk would, with
// SIGXFSZ ignored so that the write fails with EFBIG instead of killing the
// test.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_;
  void (*old_handler_)(int);
};

}  // namespace kalvo::platform::testing_env

#endif  // KALVO_PKG_PLATFORM_TESTING_ENV_H_
