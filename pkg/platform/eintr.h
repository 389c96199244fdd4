// The retry of a system call that a signal interrupted.
//
// A call that fails with EINTR was stopped by a signal handler before it
// did anything, so making it again is what the caller meant all along.
// Only for calls whose repetition is harmless: close(2) is not one of them,
// since its descriptor is gone whatever it returns. Not installed.
#ifndef KALVO_PKG_PLATFORM_EINTR_H_
#define KALVO_PKG_PLATFORM_EINTR_H_

#include <cerrno>

namespace kalvo::platform {

// Makes call() until it returns something other than a negative value with
// errno EINTR, and returns that; errno is left as the last call set it.
template <class Call>
auto RetryOnEintr(Call call) {
  auto r = call();
  while (r < 0 && errno == EINTR) r = call();
  return r;
}

}  // namespace kalvo::platform

#endif  // KALVO_PKG_PLATFORM_EINTR_H_
