// Write on a file system that keeps no advisory locks. The library's
// fcntl(2) calls are rerouted here through the linker's --wrap, so the lock
// request fails as such a file system would fail it.
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pkg/platform/file.h"
#include "pkg/platform/io.h"
#include "pkg/platform/testing_env.h"
#include "pkg/storage/torvel/v1/testing_container.h"
#include "pkg/storage/torvel/v1/torvel.h"

namespace {
int lock_errno = 0;  // the errno of every lock request; 0 lets them through
int lock_requests = 0;
}  // namespace

extern "C" int __real_fcntl(int fd, int cmd, ...);

extern "C" int __wrap_fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (cmd == F_OFD_SETLKW) {
    ++lock_requests;
    if (lock_errno != 0) {
      errno = lock_errno;
      return -1;
    }
  }
  return __real_fcntl(fd, cmd, arg);
}

namespace kalvo::torvel::v1 {
namespace {

namespace fs = std::filesystem;
using platform::testing_env::Slurp;

TEST(LockRefusedTest, RefusalsOfAFileSystemWithoutLocksStillAppend) {
  const platform::testing_env::ScratchDir scratch("lock_refused_test");
  const fs::path& dir = scratch.path();
  fs::create_directories(dir / "tmp");
  platform::testing_env::EnvVar tmpdir("TMPDIR", (dir / "tmp").c_str());
  const std::string path = (dir / "target").string();
  struct Case {
    int err;
    bool appends;
  } cases[] = {{ENOLCK, true}, {EOPNOTSUPP, true}, {EINVAL, true}, {EIO, false}, {0, true}};
  std::size_t containers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto [target, open_err] = platform::File::Open(path, O_WRONLY | O_CREAT, 0644);
    ASSERT_FALSE(open_err);
    lock_errno = c.err;
    lock_requests = 0;
    platform::Buffer payload(std::string("payload"));
    const platform::Error err = NewTorvel(target).Write({}, payload);
    lock_errno = 0;
    EXPECT_GE(lock_requests, 1) << "Write asked for no lock";
    if (c.appends) {
      EXPECT_FALSE(err) << err.message();
      ++containers;
    } else {
      EXPECT_EQ(err.message(), "lock " + path + ": " + std::strerror(EIO));
    }
    const auto parsed = testing_container::ParseContainers(Slurp(path));
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.containers.size(), containers);
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "a staging file was left";
  }
}

}  // namespace
}  // namespace kalvo::torvel::v1
