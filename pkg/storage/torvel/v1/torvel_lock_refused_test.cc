// Write on a file system that keeps no advisory locks, or that fails them.
// The library's fcntl(2) calls are rerouted here through the linker's
// --wrap, so each kind of lock request can be refused as such a file system
// would refuse it, and every lock request is recorded.
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/platform/file.h"
#include "pkg/platform/io.h"
#include "pkg/platform/testing_env.h"
#include "pkg/storage/torvel/v1/testing_container.h"
#include "pkg/storage/torvel/v1/torvel.h"

namespace {

// A classic record lock belongs to the process, an OFD lock to the open of
// the file; Write takes one of each.
enum Kind { kClassic, kOfd };

struct Request {
  Kind kind;
  int cmd;
  struct flock lock;
};

int refusal[2] = {0, 0};  // the errno of each kind's lock requests; 0 lets them through
std::vector<Request> requests;

}  // namespace

extern "C" int __real_fcntl(int fd, int cmd, ...);

extern "C" int __wrap_fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const bool classic = cmd == F_SETLK || cmd == F_SETLKW;
  if (classic || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) {
    const Kind kind = classic ? kClassic : kOfd;
    const auto* lock = static_cast<const struct flock*>(arg);
    requests.push_back({kind, cmd, *lock});
    if (lock->l_type != F_UNLCK && refusal[kind] != 0) {
      errno = refusal[kind];
      return -1;
    }
  }
  return __real_fcntl(fd, cmd, arg);
}

namespace kalvo::torvel::v1 {
namespace {

namespace fs = std::filesystem;
using platform::testing_env::Slurp;

// A classic lock and an OFD lock on one byte conflict even within one
// process, so the two ranges never meet: the OFD lock covers every offset a
// container can reach, the classic lock one byte far above them.
constexpr std::int64_t kLockedRange =
    static_cast<std::int64_t>((std::uint64_t{1} << 63) - (std::uint64_t{1} << 32));

bool Unsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL; }

std::string KindName(Kind k) { return k == kClassic ? "classic" : "OFD"; }

// Every pairing of the refusals: none, a file system's that keeps no locks
// (the append goes ahead unguarded), and a failure (Write's error), of
// either kind or both.
TEST(LockRefusedTest, EachLockIsTakenAndARefusalOfEitherIsSkippedOrFails) {
  const platform::testing_env::ScratchDir scratch("lock_refused_test");
  const fs::path& dir = scratch.path();
  fs::create_directories(dir / "tmp");
  platform::testing_env::EnvVar tmpdir("TMPDIR", (dir / "tmp").c_str());
  const std::string path = (dir / "target").string();
  const struct {
    int err;
    const char* name;
  } refusals[] = {{0, "granted"},
                  {ENOLCK, "ENOLCK"},
                  {EOPNOTSUPP, "EOPNOTSUPP"},
                  {EINVAL, "EINVAL"},
                  {EIO, "EIO"}};
  std::size_t containers = 0;
  for (const auto& classic : refusals) {
    for (const auto& ofd : refusals) {
      SCOPED_TRACE(std::string("classic lock ") + classic.name + ", OFD lock " + ofd.name);
      const int classic_err = classic.err, ofd_err = ofd.err;
      auto [target, open_err] = platform::File::Open(path, O_WRONLY | O_CREAT, 0644);
      ASSERT_FALSE(open_err);
      refusal[kClassic] = classic_err;
      refusal[kOfd] = ofd_err;
      requests.clear();
      platform::Buffer payload(std::string("payload"));
      const platform::Error err = NewTorvel(target).Write({}, payload);
      refusal[kClassic] = refusal[kOfd] = 0;

      // The classic lock comes first, so a failure of it ends Write before
      // the OFD lock is asked for.
      const bool classic_fails = classic_err != 0 && !Unsupported(classic_err);
      const bool appends = !classic_fails && (ofd_err == 0 || Unsupported(ofd_err));
      int asked[2] = {0, 0};
      // The lock and unlock requests in order; an unlock of a refused lock
      // is harmless and left out.
      std::vector<std::string> order;
      for (const Request& r : requests) {
        const bool unlock = r.lock.l_type == F_UNLCK;
        if (unlock && (r.kind == kClassic ? classic_err : ofd_err) != 0) continue;
        order.push_back((unlock ? "unlock " : "lock ") + KindName(r.kind));
        if (unlock) continue;
        ++asked[r.kind];
        EXPECT_EQ(r.cmd, r.kind == kClassic ? F_SETLKW : F_OFD_SETLKW) << KindName(r.kind);
        EXPECT_EQ(r.lock.l_type, F_WRLCK) << KindName(r.kind);
        EXPECT_EQ(r.lock.l_whence, SEEK_SET) << KindName(r.kind);
        if (r.kind == kClassic) {
          EXPECT_GE(r.lock.l_start, kLockedRange);
          EXPECT_EQ(r.lock.l_len, 1);
        } else {
          EXPECT_EQ(r.lock.l_start, 0);
          EXPECT_EQ(r.lock.l_len, kLockedRange);
        }
      }
      EXPECT_EQ(asked[kClassic], 1) << "classic lock requests";
      EXPECT_EQ(asked[kOfd], classic_fails ? 0 : 1) << "OFD lock requests";
      // Granted locks go again, the later one first.
      std::vector<std::string> want = {"lock classic"};
      if (!classic_fails) want.push_back("lock OFD");
      if (!classic_fails && ofd_err == 0) want.push_back("unlock OFD");
      if (classic_err == 0) want.push_back("unlock classic");
      EXPECT_EQ(order, want);

      if (appends) {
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
}

}  // namespace
}  // namespace kalvo::torvel::v1
