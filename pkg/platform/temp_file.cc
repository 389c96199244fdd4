#include "pkg/platform/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/platform/eintr.h"
#include "pkg/platform/temp_file_internal.h"

namespace kalvo::platform {

namespace {

constexpr int kMaxNames = 10000;
// After this many clashes in one creation the sequence is likely walking
// through names another process draws from the same seed; a fresh seed
// steps off that path.
constexpr int kClashesBeforeReseed = 10;

std::mutex sequence_mu;
std::uint32_t sequence = 0;  // guarded by sequence_mu; 0 means "not seeded"
// Guarded by sequence_mu: the number the next draw yields instead of a step
// of the sequence, set only through temp_file_internal::SetNextNumber.
std::optional<std::uint32_t> forced_next;

std::uint32_t Seed() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::uint64_t nanos =
      static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
  return static_cast<std::uint32_t>(nanos + static_cast<std::uint64_t>(::getpid()));
}

void Reseed() {
  std::lock_guard lock(sequence_mu);
  sequence = Seed();
}

// The nine digits of the next name: a linear congruential step (the
// Numerical Recipes constants) taken modulo 10^9, zero-padded.
void NextDigits(char (&digits)[9]) {
  std::uint32_t r;
  {
    std::lock_guard lock(sequence_mu);
    if (forced_next) {
      r = *std::exchange(forced_next, std::nullopt);
    } else {
      r = sequence;
      if (r == 0) r = Seed();
      r = r * 1664525u + 1013904223u;
    }
    sequence = r;
  }
  r %= 1000000000u;
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + r % 10);
    r /= 10;
  }
}

}  // namespace

namespace temp_file_internal {

void SetNextNumber(std::uint32_t r) {
  std::lock_guard lock(sequence_mu);
  forced_next = r;
}

}  // namespace temp_file_internal

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

std::pair<File, Error> CreateTemp(std::string_view dir, std::string_view prefix) {
  std::string base = dir.empty() ? TempDir() : std::string(dir);
  if (base.back() != '/') base += '/';
  base += prefix;
  const std::size_t digits_at = base.size();
  base.append(9, '0');

  int clashes = 0;
  Error err;
  for (int i = 0; i < kMaxNames; ++i) {
    char digits[9];
    NextDigits(digits);
    base.replace(digits_at, 9, digits, 9);
    const int fd = RetryOnEintr(
        [&] { return ::open(base.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
    if (fd >= 0) return {File(fd, std::move(base)), Error()};
    int e = errno;
    err = Error::FromErrno("open", base, e);
    if (e != EEXIST) break;
    if (++clashes > kClashesBeforeReseed) Reseed();
  }
  return {File(), err};
}

}  // namespace kalvo::platform
