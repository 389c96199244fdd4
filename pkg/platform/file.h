// Files: an owning POSIX file handle, and the file-system calls by name.
//
// A File owns one descriptor and closes it when it is destroyed (or on
// Close()). It is move-only. Every failure is an Error from the operating
// system naming the operation and the file: "open newfile: Permission
// denied", "write /tmp/x: No space left on device".
//
// A File that does not hold a descriptor (default-constructed, moved from,
// closed, or returned by a failed Open) keeps its name, and every operation
// on it fails with EINVAL ("read newfile: Invalid argument") without a
// system call; Close() on it fails with EBADF.
//
// Reads and writes retry on EINTR. Write takes every byte or reports why
// not. A File is not safe for concurrent use, except ReadAt, which moves no
// position and may run on several threads at once, and LockAppend, which
// exists to order the threads and processes that share a File.
#ifndef KALVO_PKG_PLATFORM_FILE_H_
#define KALVO_PKG_PLATFORM_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/platform/error.h"
#include "pkg/platform/io.h"

namespace kalvo::platform {

class File final : public ReadWriteSeeker, public ReaderAt, public WriterTo {
 public:
  File() = default;
  // Takes ownership of fd (which may be -1 for "not open").
  File(int fd, std::string name);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // open(2) with flags (O_CLOEXEC is always added) and permission bits.
  // On failure the File holds no descriptor but keeps the name.
  static std::pair<File, Error> Open(std::string_view name, int flags, mode_t perm);

  // Reads once from the current position. At the end of the file a read
  // into a non-empty span returns 0 and EndOfStream().
  std::pair<std::size_t, Error> Read(std::span<std::uint8_t> p) override;
  // Writes all of p at the current position, looping over partial writes.
  // An empty p is written by doing nothing: 0 and no error.
  std::pair<std::size_t, Error> Write(std::span<const std::uint8_t> p) override;
  std::pair<std::int64_t, Error> Seek(std::int64_t offset, Whence whence) override;
  // Fills p from offset off, looping over short reads; a count below
  // p.size() comes with EndOfStream() or the read's error. A negative off
  // fails with EINVAL.
  std::pair<std::size_t, Error> ReadAt(std::span<std::uint8_t> p, std::int64_t off) override;
  // Hands everything from the current position to the end onto dst, at
  // dst's position. Onto another open File the kernel moves the bytes
  // (copy_file_range(2)) without bringing them into this process, falling
  // back to reads and writes where it cannot copy between the two files;
  // onto any other writer they go in reads of up to kCopyBufferSize bytes,
  // each followed by one write. A write that takes fewer bytes than offered
  // without an error fails with ShortWrite().
  std::pair<std::uint64_t, Error> WriteTo(Writer& dst) override;

  // ftruncate(2). The position does not move.
  Error Truncate(std::int64_t size);
  // The file's size in bytes (fstat(2)).
  std::pair<std::int64_t, Error> Size() const;

  // An advisory lock on the file's bytes (fcntl(2) F_OFD_SETLKW), from
  // offset 0 up to kLockedBytes, far past the end of any file. It belongs to
  // this open of the file: it excludes locks of the other kind, and
  // exclusive ones, taken through any other open, in this process or
  // another, also over NFS, and it goes when the File is closed. Lock waits
  // while a conflicting lock is held, retrying on EINTR; taking a lock that
  // this File holds already converts it to the new mode. A file system that
  // keeps no such locks refuses them with an error for which
  // IsLockUnsupported() holds. These locks do not see flock(2) locks.
  enum class LockMode { kShared, kExclusive };
  Error Lock(LockMode mode);
  Error Unlock();

  // Holds every other append to this file off, however the file is shared,
  // until UnlockAppend(). Three locks, taken in this order:
  //  - a mutex of this File's own, for the threads that use it;
  //  - a classic record lock (fcntl(2) F_SETLKW), which belongs to the
  //    process, not to the open, so it orders processes that share this
  //    open through fork(2). It covers one byte of its own at or above
  //    kLockedBytes, a different one for each File of a process, so that
  //    one File's unlock never drops another's;
  //  - the exclusive lock of Lock(), for every other open of the file, in
  //    this process or another.
  // Each waits while another holder has it. A lock that the file system
  // refuses (IsLockUnsupported) is done without; any other failure releases
  // what was taken and is the result. A File that is not open fails with
  // its not-open error and takes nothing.
  //
  // The kernel drops a process's record locks on a file when the process
  // closes any descriptor of that file. A thread that closes another
  // descriptor of this file while an append holds the lock (another File on
  // the same path, say) thus leaves the rest of that append ordered against
  // this process's threads and against every other open, but not against
  // processes that share this open through fork.
  //
  // Two Files made over one open, such as a descriptor and its dup(2) or a
  // descriptor received over a socket, share its OFD lock and draw record
  // locks of their own: they do not hold each other off. A child forked
  // while another thread holds the lock gets a copy of the File whose mutex
  // stays locked for ever, as with any mutex.
  Error LockAppend();
  // Releases what LockAppend() took, in reverse order, on the thread that
  // took it; the OFD lock it drops is this File's only one, so a lock taken
  // earlier with Lock() goes too. A failed unlock leaves that lock until
  // the file is closed.
  void UnlockAppend();

  // Where the bytes that Lock() covers end. A record lock and an OFD lock
  // of different owners conflict where they overlap, and a process's own
  // record lock would then hold off its own OFD request: the record locks
  // of LockAppend() lie above, where no OFD lock reaches.
  static constexpr std::int64_t kLockedBytes = INT64_MAX - (std::int64_t{1} << 32) + 1;

  // Closes the descriptor. Later operations fail as on a File never opened.
  Error Close();

  const std::string& Name() const { return name_; }
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string name_;
  // The byte above kLockedBytes that LockAppend's record lock takes. It is
  // drawn when the File is made and moves with it, so that a forked child
  // and its parent, which hold copies of one File, lock the same byte.
  std::uint32_t append_slot_ = 0;
  // Not moved with the File: a File is moved only while nothing holds it.
  std::mutex append_mu_;
  // Which of the two record locks LockAppend() holds; guarded by append_mu_.
  bool append_process_locked_ = false;
  bool append_ofd_locked_ = false;
};

// True for the errors with which a file system refuses File::Lock because
// it keeps no advisory locks (ENOLCK, EOPNOTSUPP, EINVAL); a caller may then
// go on without the lock.
bool IsLockUnsupported(const Error& err);

// The size in bytes of the file that name refers to (stat(2)).
std::pair<std::int64_t, Error> FileSize(std::string_view name);

// Removes the file name (unlink(2)). Open handles on it stay usable.
Error Remove(std::string_view name);

// Moves exactly n bytes from src's position onto dst at dst's position, the
// way WriteTo moves them, and reads no further: a copy whose length is
// known makes no call that only finds the end of the file. A src that ends
// before n bytes gives UnexpectedEnd().
std::pair<std::uint64_t, Error> CopyN(Writer& dst, File& src, std::uint64_t n);

// The error of a file that ended before the bytes a caller knew it held.
const Error& UnexpectedEnd();

}  // namespace kalvo::platform

#endif  // KALVO_PKG_PLATFORM_FILE_H_
