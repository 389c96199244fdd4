#include "pkg/platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "pkg/platform/eintr.h"
#include "pkg/platform/file_copy.h"

namespace kalvo::platform {

namespace {

Error NotOpen(std::string_view op, const std::string& name) {
  return Error::FromErrno(op, name, EINVAL);
}

int ToSeekWhence(Whence whence) {
  switch (whence) {
    case Whence::kStart: return SEEK_SET;
    case Whence::kCurrent: return SEEK_CUR;
    case Whence::kEnd: return SEEK_END;
  }
  return -1;
}

// The next File's byte for LockAppend's record lock. Files of one process
// get different bytes until 2^32 of them have been made.
std::atomic<std::uint32_t> next_append_slot{0};

}  // namespace

File::File(int fd, std::string name)
    : fd_(fd),
      name_(std::move(name)),
      append_slot_(next_append_slot.fetch_add(1, std::memory_order_relaxed)) {}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      append_slot_(other.append_slot_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    append_slot_ = other.append_slot_;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::pair<File, Error> File::Open(std::string_view name, int flags, mode_t perm) {
  std::string path(name);
  const int fd = RetryOnEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, perm); });
  if (fd < 0) {
    Error err = Error::FromErrno("open", path, errno);
    return {File(-1, std::move(path)), err};
  }
  return {File(fd, std::move(path)), Error()};
}

std::pair<std::size_t, Error> File::Read(std::span<std::uint8_t> p) {
  if (fd_ < 0) return {0, NotOpen("read", name_)};
  if (p.empty()) return {0, Error()};
  const ssize_t n = RetryOnEintr([&] { return ::read(fd_, p.data(), p.size()); });
  if (n < 0) return {0, Error::FromErrno("read", name_, errno)};
  if (n == 0) return {0, EndOfStream()};
  return {static_cast<std::size_t>(n), Error()};
}

std::pair<std::size_t, Error> File::Write(std::span<const std::uint8_t> p) {
  if (fd_ < 0) return {0, NotOpen("write", name_)};
  std::size_t done = 0;
  while (done < p.size()) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd_, p.data() + done, p.size() - done); });
    if (n < 0) return {done, Error::FromErrno("write", name_, errno)};
    // write(2) takes no byte without an error only when something below it
    // is broken; looping would spin.
    if (n == 0) return {done, Error::FromErrno("write", name_, EIO)};
    done += static_cast<std::size_t>(n);
  }
  return {done, Error()};
}

std::pair<std::int64_t, Error> File::Seek(std::int64_t offset, Whence whence) {
  if (fd_ < 0) return {0, NotOpen("seek", name_)};
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), ToSeekWhence(whence));
  if (pos < 0) return {0, Error::FromErrno("seek", name_, errno)};
  return {static_cast<std::int64_t>(pos), Error()};
}

std::pair<std::size_t, Error> File::ReadAt(std::span<std::uint8_t> p, std::int64_t off) {
  if (fd_ < 0) return {0, NotOpen("read", name_)};
  if (off < 0) return {0, Error::FromErrno("readat", name_, EINVAL)};
  std::size_t done = 0;
  while (done < p.size()) {
    const ssize_t n = RetryOnEintr([&] {
      return ::pread(fd_, p.data() + done, p.size() - done,
                     static_cast<off_t>(off) + static_cast<off_t>(done));
    });
    if (n < 0) return {done, Error::FromErrno("read", name_, errno)};
    if (n == 0) return {done, EndOfStream()};
    done += static_cast<std::size_t>(n);
  }
  return {done, Error()};
}

namespace {

std::pair<std::uint64_t, Error> CopyFrom(Writer& dst, File& src, std::uint64_t limit) {
  if (!src.is_open()) return {0, NotOpen("read", src.Name())};
  if (auto* file = AsFinal<File>(dst); file != nullptr && file->is_open()) {
    return file_copy::Kernel(*file, src, limit);
  }
  return file_copy::ReadWrite(dst, src, limit);
}

}  // namespace

std::pair<std::uint64_t, Error> File::WriteTo(Writer& dst) {
  return CopyFrom(dst, *this, UINT64_MAX);
}

std::pair<std::uint64_t, Error> CopyN(Writer& dst, File& src, std::uint64_t n) {
  auto [copied, err] = CopyFrom(dst, src, n);
  if (!err && copied < n) err = UnexpectedEnd();
  return {copied, err};
}

const Error& UnexpectedEnd() {
  static const Error kUnexpectedEnd("unexpected EOF");
  return kUnexpectedEnd;
}

Error File::Truncate(std::int64_t size) {
  if (fd_ < 0) return NotOpen("truncate", name_);
  if (RetryOnEintr([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); }) < 0) {
    return Error::FromErrno("truncate", name_, errno);
  }
  return Error();
}

std::pair<std::int64_t, Error> File::Size() const {
  if (fd_ < 0) return {0, NotOpen("stat", name_)};
  struct stat st;
  if (::fstat(fd_, &st) < 0) return {0, Error::FromErrno("stat", name_, errno)};
  return {static_cast<std::int64_t>(st.st_size), Error()};
}

namespace {

// One lock request of the given command on [start, start + len), waiting
// while it conflicts. OFD requests need l_pid 0, which the zeroed struct
// gives.
Error SetLock(int fd, int cmd, short type, off_t start, off_t len, const std::string& name) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = len;
  // EDEADLK comes only from record locks, whose owner is a whole process:
  // the kernel calls it a deadlock when two processes each wait for a lock
  // the other holds, though the holders may be other threads that wait for
  // nothing. LockAppend never waits for a record lock while it holds one,
  // so no such cycle is real, and it ends when a holder lets go.
  int r;
  do {
    r = RetryOnEintr([&] { return ::fcntl(fd, cmd, &lock); });
  } while (r < 0 && errno == EDEADLK);
  if (r < 0) return Error::FromErrno(type == F_UNLCK ? "unlock" : "lock", name, errno);
  return Error();
}

Error SetFileLock(int fd, short type, const std::string& name) {
  return SetLock(fd, F_OFD_SETLKW, type, 0, File::kLockedBytes, name);
}

Error SetProcessLock(int fd, std::uint32_t slot, short type, const std::string& name) {
  return SetLock(fd, F_SETLKW, type, File::kLockedBytes + slot, 1, name);
}

}  // namespace

Error File::Lock(LockMode mode) {
  if (fd_ < 0) return NotOpen("lock", name_);
  return SetFileLock(fd_, mode == LockMode::kShared ? F_RDLCK : F_WRLCK, name_);
}

Error File::Unlock() {
  if (fd_ < 0) return NotOpen("unlock", name_);
  return SetFileLock(fd_, F_UNLCK, name_);
}

Error File::LockAppend() {
  if (fd_ < 0) return NotOpen("lock", name_);
  std::unique_lock lock(append_mu_);
  Error err = SetProcessLock(fd_, append_slot_, F_WRLCK, name_);
  if (err && !IsLockUnsupported(err)) return err;
  append_process_locked_ = !err;
  err = SetFileLock(fd_, F_WRLCK, name_);
  if (err && !IsLockUnsupported(err)) {
    if (append_process_locked_) (void)SetProcessLock(fd_, append_slot_, F_UNLCK, name_);
    append_process_locked_ = false;
    return err;
  }
  append_ofd_locked_ = !err;
  lock.release();
  return Error();
}

void File::UnlockAppend() {
  if (append_ofd_locked_) (void)SetFileLock(fd_, F_UNLCK, name_);
  if (append_process_locked_) (void)SetProcessLock(fd_, append_slot_, F_UNLCK, name_);
  append_ofd_locked_ = append_process_locked_ = false;
  append_mu_.unlock();
}

bool IsLockUnsupported(const Error& err) {
  const int e = err.sys_errno();
  return e == ENOLCK || e == EOPNOTSUPP || e == EINVAL;
}

Error File::Close() {
  if (fd_ < 0) return Error::FromErrno("close", name_, EBADF);
  // The descriptor is gone after close(2) whatever it returns, EINTR
  // included, so it is never retried.
  int r = ::close(std::exchange(fd_, -1));
  if (r < 0) return Error::FromErrno("close", name_, errno);
  return Error();
}

std::pair<std::int64_t, Error> FileSize(std::string_view name) {
  std::string path(name);
  struct stat st;
  if (::stat(path.c_str(), &st) < 0) return {0, Error::FromErrno("stat", path, errno)};
  return {static_cast<std::int64_t>(st.st_size), Error()};
}

Error Remove(std::string_view name) {
  std::string path(name);
  if (::unlink(path.c_str()) < 0) return Error::FromErrno("remove", path, errno);
  return Error();
}

namespace file_copy {

std::pair<std::uint64_t, Error> ReadWrite(Writer& dst, File& src, std::uint64_t limit) {
  return CopyBuffered(dst, src, limit);
}

std::pair<std::uint64_t, Error> Kernel(File& dst, File& src, std::uint64_t limit) {
  if (!src.is_open()) return {0, NotOpen("read", src.Name())};
  if (!dst.is_open()) return {0, NotOpen("write", dst.Name())};
  // The kernel copies at most this much per call; larger requests are cut
  // short anyway, and the count must fit ssize_t.
  constexpr std::uint64_t kChunk = std::uint64_t{1} << 30;
  std::uint64_t total = 0;
  while (total < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min(kChunk, limit - total));
    const ssize_t n = RetryOnEintr(
        [&] { return ::copy_file_range(src.fd(), nullptr, dst.fd(), nullptr, want, 0); });
    if (n > 0) {
      total += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0) {
      const int e = errno;
      if (e != EXDEV && e != EBADF && e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) {
        // The kernel does not say which side failed; the write side is the
        // one that runs out of room or quota, the read side fails with EIO.
        if (e == EIO) return {total, Error::FromErrno("read", src.Name(), e)};
        return {total, Error::FromErrno("write", dst.Name(), e)};
      }
    }
    // A 0 is the end of most files but comes early from some (procfs,
    // sysfs, FUSE); reading on costs one read(2) at the true end.
    auto [more, err] = ReadWrite(dst, src, limit - total);
    return {total + more, err};
  }
  return {total, Error()};
}

}  // namespace file_copy

}  // namespace kalvo::platform
