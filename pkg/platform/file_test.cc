/*
 * Runs File, the two copy routes and CreateTemp against real files, devices, a pipe and procfs,
 * and compares bytes, counts, positions and exact error texts. Tests build their input with
 * Pattern, put it on disk with Spit, open it through MustOpen and read the outcome back with
 * Slurp, so contents are checked apart from the File under test. Lock tests look at the lock state
 * through ConflictingLock, which probes from a separate open. The FileCopyTest cases run once for
 * each entry of kCopyPaths, which holds the routes to the same results. The umask, TMPDIR and the
 * file size limit belong to the whole process, so the tests that change them confine the change to
 * a few lines or a scope.
 */
#include "pkg/platform/file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/platform/file_copy.h"
#include "pkg/platform/temp_file.h"
#include "pkg/platform/temp_file_internal.h"
#include "pkg/platform/testing_env.h"
#include "pkg/platform/testing_io.h"

namespace kalvo::platform {
namespace {

namespace fs = std::filesystem;
using testing_env::EnvVar;
using testing_env::FileSizeLimit;
using testing_env::ScratchDir;
using testing_io::FakeWriter;

// Deterministic bytes from a linear congruential generator: the same n and seed give the same
// bytes, so a failure repeats. With seed 1 the first state is 1103527590 (0x41C67EA6), and its
// bits 16 to 23 give the first byte, 0xC6.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on; a signed seed would
    // overflow with undefined behaviour.
    seed = seed * 1103515245u + 12345u;
    // Takes bits from the middle of the state because the lowest bits of such a generator repeat
    // after very few steps.
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  return v;
}

// The file helpers of testing_env, over bytes rather than text.
std::vector<std::uint8_t> Slurp(const fs::path& path) {
  // The text needs a name here: begin() and end() must come from one string, not from two separate
  // reads.
  const std::string text = testing_env::Slurp(path);
  return {text.begin(), text.end()};
}

void Spit(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // Passes the length along with the pointer, so zero bytes in the pattern do not cut the contents
  // short.
  testing_env::Spit(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns a File. After a failed open the test goes on with a File that holds no
// descriptor, whose later calls fail with EINVAL.
File MustOpen(const std::string& name, int flags, mode_t perm = 0644) {
  auto [f, err] = File::Open(name, flags, perm);
  EXPECT_FALSE(err) << err.message();
  // A structured binding is not moved implicitly on return, and File cannot be copied, so the move
  // must be spelled out.
  return std::move(f);
}

TEST(FileTest, WriteSeekReadAndReadAtRoundTrip) {
  ScratchDir dir;
  const auto data = Pattern(100000);
  File f = MustOpen(dir / "f", O_RDWR | O_CREAT | O_EXCL);
  auto [n, err] = f.Write(data);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(f.Seek(0, Whence::kCurrent).first, 100000);

  // Ten bytes before the end of 100000 is position 99990, so the 32-byte read below can get just
  // 10 and must return that count without an error.
  EXPECT_EQ(f.Seek(-10, Whence::kEnd).first, 99990);
  std::vector<std::uint8_t> tail(32);
  auto [got, rerr] = f.Read(tail);
  ASSERT_FALSE(rerr);
  ASSERT_EQ(got, 10u);
  EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 10, data.end() - 10));
  // At the end a non-empty read is EndOfStream; an empty one is no error.
  EXPECT_EQ(f.Read(tail), std::make_pair(std::size_t{0}, EndOfStream()));
  EXPECT_EQ(f.Read({}).second, Error());

  // Puts the position at a known 0, so that the check after ReadAt can tell whether reading at
  // 5000 disturbed it.
  ASSERT_EQ(f.Seek(0, Whence::kStart).first, 0);
  std::vector<std::uint8_t> mid(1000);
  auto [at, aerr] = f.ReadAt(mid, 5000);
  ASSERT_FALSE(aerr);
  EXPECT_EQ(at, mid.size());
  EXPECT_TRUE(std::equal(mid.begin(), mid.end(), data.begin() + 5000));
  EXPECT_EQ(f.Seek(0, Whence::kCurrent).first, 0) << "ReadAt moved the position";

  // ReadAt over the end fills what there is and says EndOfStream.
  std::vector<std::uint8_t> over(8, 0);
  // Offsets 99996 to 99999 are the last four bytes of the file, so four of the eight slots are
  // filled and the count comes together with EndOfStream.
  auto [short_n, eof] = f.ReadAt(over, 99996);
  EXPECT_EQ(short_n, 4u);
  EXPECT_EQ(eof, EndOfStream());
  EXPECT_TRUE(std::equal(over.begin(), over.begin() + 4, data.end() - 4));
  // The slot after the last byte read still has its initial zero: ReadAt leaves the unfilled part
  // of the span alone.
  EXPECT_EQ(over[4], 0);

  auto [neg_n, neg] = f.ReadAt(over, -4);
  EXPECT_EQ(neg_n, 0u);
  EXPECT_EQ(neg.sys_errno(), EINVAL);

  // Cuts the file through the handle and then asks for the size by name, which shows that the
  // change reached the file itself.
  ASSERT_FALSE(f.Truncate(10));
  EXPECT_EQ(FileSize(dir / "f").first, 10);
  EXPECT_FALSE(f.Close());
}

TEST(FileTest, OpenKeepsBytesWithoutTruncAndHonoursPermissionBits) {
  ScratchDir dir;
  Spit(dir / "f", {1, 2, 3});
  {
    // The inner block closes f before the file is read back. Without O_TRUNC the one-byte write
    // replaces the first byte and leaves 2 and 3 standing.
    File f = MustOpen(dir / "f", O_WRONLY | O_CREAT);
    ASSERT_FALSE(f.Write(std::vector<std::uint8_t>{9}).second);
  }
  EXPECT_EQ(Slurp(dir / "f"), (std::vector<std::uint8_t>{9, 2, 3}));

  // The umask applies to the whole process, so it is fixed just around the open and then restored.
  // Under 022 the requested 0666 becomes 0644, the permissions expected below.
  mode_t old_mask = ::umask(022);
  File g = MustOpen(dir / "g", O_WRONLY | O_CREAT, 0666);
  ::umask(old_mask);
  EXPECT_EQ(fs::status(dir / "g").permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read |
                                                     fs::perms::others_read);
  // The flags passed to MustOpen did not include O_CLOEXEC, so the bit must have come from Open.
  EXPECT_TRUE(::fcntl(g.fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(FileTest, SystemErrorsNameOperationAndPath) {
  ScratchDir dir;
  const std::string missing = dir / "missing";

  auto [f, err] = File::Open(missing, O_RDONLY, 0);
  EXPECT_EQ(err.message(), "open " + missing + ": No such file or directory");
  EXPECT_EQ(f.Name(), missing);
  EXPECT_FALSE(f.is_open());

  auto [size, serr] = FileSize(missing);
  EXPECT_EQ(serr.message(), "stat " + missing + ": No such file or directory");
  EXPECT_EQ(Remove(missing).message(), "remove " + missing + ": No such file or directory");

  // Writes to /dev/full fail with ENOSPC, which gives a repeatable disk-full error without filling
  // a disk.
  File full = MustOpen("/dev/full", O_WRONLY);
  auto [n, werr] = full.Write(Pattern(10));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(werr.message(), "write /dev/full: No space left on device");

  // O_CREAT makes the file, but the descriptor is still open for reading only, so the kernel
  // refuses a real write with EBADF.
  File ro = MustOpen(dir / "ro", O_RDONLY | O_CREAT);
  EXPECT_EQ(ro.Write(Pattern(1)).second.sys_errno(), EBADF);
  // Writing nothing needs no system call, so even this descriptor takes it.
  auto [none, none_err] = ro.Write({});
  EXPECT_EQ(none, 0u);
  EXPECT_FALSE(none_err) << none_err.message();
}

// A File without a descriptor must fail every call with EINVAL rather than
// pass -1 (or a descriptor reused by someone else) to the kernel.
TEST(FileTest, FileWithoutDescriptorFailsEveryCallWithInvalidArgument) {
  // One File for each way to end up without a descriptor: a failed open, an explicit Close and a
  // move.
  auto [never, open_err] = File::Open("/nonexistent-dir/newfile", O_RDONLY, 0);
  ASSERT_TRUE(open_err);
  File closed = MustOpen("/dev/null", O_RDWR);
  ASSERT_FALSE(closed.Close());
  File moved_from = MustOpen("/dev/null", O_RDWR);
  File taker = std::move(moved_from);

  std::uint8_t buf[4];
  // The moved-from File is used on purpose: its state is part of File's contract, not an
  // unspecified leftover.
  for (File* f : {&never, &closed, &moved_from}) {
    SCOPED_TRACE(f->Name());
    EXPECT_EQ(f->Read(buf).second.sys_errno(), EINVAL);
    EXPECT_EQ(f->Write(buf).second.sys_errno(), EINVAL);
    EXPECT_EQ(f->Seek(0, Whence::kEnd).second.sys_errno(), EINVAL);
    EXPECT_EQ(f->ReadAt(buf, 0).second.sys_errno(), EINVAL);
    EXPECT_EQ(f->Truncate(0).sys_errno(), EINVAL);
    EXPECT_EQ(f->Size().second.sys_errno(), EINVAL);
    EXPECT_EQ(f->Lock(File::LockMode::kShared).sys_errno(), EINVAL);
    EXPECT_EQ(f->Unlock().sys_errno(), EINVAL);
    // Close differs from the calls above it and reports EBADF, as close(2) does for a descriptor
    // that is not open.
    EXPECT_EQ(f->Close().sys_errno(), EBADF);
  }
  // The name given to the failed Open still appears in the message, even after the Close attempted
  // in the loop.
  EXPECT_EQ(never.Read(buf).second.message(), "read /nonexistent-dir/newfile: Invalid argument");
  // The calls on moved_from, Close among them, must not have reached the descriptor that taker now
  // owns.
  EXPECT_TRUE(taker.is_open());
}

TEST(FileTest, DestructorAndMoveAssignmentCloseTheDescriptor) {
  int fd;
  {
    File f = MustOpen("/dev/null", O_RDONLY);
    fd = f.fd();
  }
  // Nothing has been opened since the block ended, so the number cannot have been handed out
  // again, and F_GETFD fails if the destructor closed it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  File a = MustOpen("/dev/null", O_RDONLY);
  int a_fd = a.fd();
  // The new file is opened while a still holds its old descriptor, so the two numbers differ. That
  // is why a_fd can be probed afterwards: it is not the number a now holds.
  a = MustOpen("/dev/zero", O_RDONLY);
  EXPECT_EQ(::fcntl(a_fd, F_GETFD), -1);
  EXPECT_EQ(a.Name(), "/dev/zero");
}

// The lock type another open of the file would run into if it asked for
// `wanted` now (F_UNLCK: none).
short ConflictingLock(const std::string& path, short wanted) {
  // Open file description locks conflict between opens, not between users of one open, so the
  // question has to come from a fresh open. Closing probe on return leaves the locks of the other
  // opens in place.
  File probe = MustOpen(path, O_RDWR);
  // Zeroing matters beyond l_start: l_len 0 means from there to the end however far the file
  // grows, and the F_OFD commands require l_pid to be 0.
  struct flock lock = {};
  lock.l_type = wanted;
  lock.l_whence = SEEK_SET;
  // F_OFD_GETLK takes no lock. It overwrites l_type with the type of a conflicting lock, or with
  // F_UNLCK when the request would have been granted.
  EXPECT_EQ(::fcntl(probe.fd(), F_OFD_GETLK, &lock), 0);
  return lock.l_type;
}

TEST(FileLockTest, LocksBelongToTheOpenAndGoWithUnlockOrClose) {
  ScratchDir dir;
  const std::string path = dir / "locked";
  Spit(path, Pattern(10));
  File writer = MustOpen(path, O_WRONLY);
  File reader = MustOpen(path, O_RDONLY);

  ASSERT_FALSE(writer.Lock(File::LockMode::kExclusive));
  // Even a shared request runs into the exclusive lock, which is the weaker request and so the
  // stronger evidence.
  EXPECT_EQ(ConflictingLock(path, F_RDLCK), F_WRLCK);
  ASSERT_FALSE(writer.Unlock());
  // An exclusive request conflicts with locks of either kind, so F_UNLCK here means that no other
  // open holds one.
  EXPECT_EQ(ConflictingLock(path, F_WRLCK), F_UNLCK);

  // Shared locks admit each other and keep a writer out.
  File reader2 = MustOpen(path, O_RDONLY);
  ASSERT_FALSE(reader.Lock(File::LockMode::kShared));
  ASSERT_FALSE(reader2.Lock(File::LockMode::kShared));
  EXPECT_EQ(ConflictingLock(path, F_RDLCK), F_UNLCK);
  EXPECT_EQ(ConflictingLock(path, F_WRLCK), F_RDLCK);
  // Both readers are closed without Unlock; a lock left by either one would still show up in the
  // exclusive probe below.
  ASSERT_FALSE(reader.Close());
  ASSERT_FALSE(reader2.Close());
  EXPECT_EQ(ConflictingLock(path, F_WRLCK), F_UNLCK) << "closing did not release";

  // Each mode needs the matching access, as fcntl(2) has it.
  File read_only = MustOpen(path, O_RDONLY);
  EXPECT_EQ(read_only.Lock(File::LockMode::kExclusive).message(),
            "lock " + path + ": Bad file descriptor");
}

// The second list holds failures that a caller must not mistake for permission to go on without a
// lock, such as EDEADLK and EIO, and 0 for no failure.
TEST(FileLockTest, OnlyTheRefusalsOfALocklessFileSystemCountAsUnsupported) {
  for (int e : {ENOLCK, EOPNOTSUPP, EINVAL}) {
    EXPECT_TRUE(IsLockUnsupported(Error::FromErrno("lock", "f", e))) << e;
  }
  for (int e : {0, EBADF, EIO, EDEADLK, EINTR}) {
    EXPECT_FALSE(IsLockUnsupported(Error::FromErrno("lock", "f", e))) << e;
  }
  EXPECT_FALSE(IsLockUnsupported(Error()));
  // An Error made from text alone must not count either, although its message starts like that of
  // a failed lock.
  EXPECT_FALSE(IsLockUnsupported(Error("lock: no such thing")));
}

TEST(FileTest, SizeFollowsTheOpenFileNotTheName) {
  ScratchDir dir;
  Spit(dir / "sized", Pattern(1234));
  File f = MustOpen(dir / "sized", O_RDWR);
  EXPECT_EQ(f.Size().first, 1234);
  // Removing the name leaves the open file alive, so Size still works where a lookup by name would
  // find nothing.
  ASSERT_FALSE(Remove(dir / "sized"));
  ASSERT_FALSE(f.Write(Pattern(6)).second);
  auto [size, err] = f.Size();
  EXPECT_FALSE(err);
  EXPECT_EQ(size, 1234);  // the write landed at position 0
  ASSERT_FALSE(f.Seek(0, Whence::kEnd).second);
  ASSERT_FALSE(f.Write(Pattern(6)).second);
  // The earlier write replaced six bytes at the start and left 1234; this one was appended, giving
  // 1234 + 6 = 1240.
  EXPECT_EQ(f.Size().first, 1240);
}

using CopyFn = std::function<std::pair<std::uint64_t, Error>(File& dst, File& src)>;

// One way to copy a whole file, used as a test parameter. The name also becomes part of the test's
// name, so it must stay within the characters gtest accepts there: letters, digits and
// underscores.
struct CopyPath {
  const char* name;
  CopyFn copy;
};

// Names the path in test listings, where gtest would print its bytes.
void PrintTo(const CopyPath& path, std::ostream* os) { *os << path.name; }

// The lambdas hide the differences in signature: the first two leave limit at its default of no
// limit, and WriteTo is called on the source with the destination as argument.
const CopyPath kCopyPaths[] = {
    {"ReadWrite", [](File& dst, File& src) { return file_copy::ReadWrite(dst, src); }},
    {"Kernel", [](File& dst, File& src) { return file_copy::Kernel(dst, src); }},
    {"WriteTo", [](File& dst, File& src) { return src.WriteTo(dst); }},
};

// Needs no set-up of its own; GetParam() gives a test the route it is to run.
class FileCopyTest : public testing::TestWithParam<CopyPath> {};

// Both sides keep their positions' meaning: the copy starts at src's
// position and lands at dst's, whatever already stands in dst.
TEST_P(FileCopyTest, CopiesFromSourcePositionOntoDestinationPosition) {
  constexpr std::size_t kScratch = kCopyBufferSize;
  // The lengths straddle the edges of the scratch buffer: nothing, one byte, one less than a
  // buffer, exactly one, one more, and several full rounds with a remainder.
  for (std::size_t n :
       {std::size_t{0}, std::size_t{1}, kScratch - 1, kScratch, kScratch + 1, 4 * kScratch + 123}) {
    SCOPED_TRACE(n);
    ScratchDir dir;
    // The seven extra bytes are skipped by the seek below, so exactly n remain to be copied. With
    // n = 0 the source already stands at its end.
    const auto data = Pattern(n + 7, static_cast<std::uint32_t>(n));
    const auto before = Pattern(5, 99);
    Spit(dir / "src", data);
    Spit(dir / "dst", before);
    File src = MustOpen(dir / "src", O_RDONLY);
    File dst = MustOpen(dir / "dst", O_WRONLY);
    ASSERT_EQ(src.Seek(7, Whence::kStart).first, 7);
    ASSERT_EQ(dst.Seek(0, Whence::kEnd).first, 5);

    auto [copied, err] = GetParam().copy(dst, src);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(copied, n);
    auto want = before;
    want.insert(want.end(), data.begin() + 7, data.end());
    EXPECT_EQ(Slurp(dir / "dst"), want);
    // The copy must also move dst's position past the new bytes, so that a later write follows on:
    // for n = 1 that is 5 + 1 = 6.
    EXPECT_EQ(dst.Seek(0, Whence::kCurrent).first, static_cast<std::int64_t>(5 + n));
  }
}

// /dev/full is no regular file, so the kernel copy falls back and must then
// report the same write error as the plain loop.
TEST_P(FileCopyTest, FullDeviceGivesTheWriteError) {
  ScratchDir dir;
  Spit(dir / "src", Pattern(1000));
  File src = MustOpen(dir / "src", O_RDONLY);
  File full = MustOpen("/dev/full", O_WRONLY);
  auto [copied, err] = GetParam().copy(full, src);
  // The device refused the first write, so the count stays 0 although bytes may already have been
  // read from src.
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(err.message(), "write /dev/full: No space left on device");
}

TEST_P(FileCopyTest, SizeLimitStopsTheCopyAtTheLimitWithEFBIG) {
  ScratchDir dir;
  // The source has to be longer than the 100000-byte limit set below, or the copy would finish
  // without meeting it; keep that in mind when changing kCopyBufferSize.
  Spit(dir / "src", Pattern(3 * kCopyBufferSize));
  File src = MustOpen(dir / "src", O_RDONLY);
  File dst = MustOpen(dir / "dst", O_WRONLY | O_CREAT);
  std::pair<std::uint64_t, Error> result;
  {
    // The block ends the lifetime of limit before the checks run, and result is declared outside
    // so that it outlives the block.
    FileSizeLimit limit(100000);
    result = GetParam().copy(dst, src);
  }
  // A write that crosses the limit takes the bytes that still fit, and the next one fails with
  // EFBIG. The count must include that partial write and match the size of the file.
  EXPECT_EQ(result.first, 100000u);
  EXPECT_EQ(result.second.message(), "write " + (dir / "dst") + ": File too large");
  EXPECT_EQ(FileSize(dir / "dst").first, 100000);
}

// Sources the kernel copy cannot serve: a pipe (EINVAL) and a procfs file,
// whose copy_file_range reports 0 before its end.
TEST_P(FileCopyTest, SpecialSourcesArriveWhole) {
  ScratchDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto data = Pattern(3000);
  // The bytes are written before anyone reads, so they must fit in the pipe's buffer or this call
  // would block. The write end is then closed, because a reader sees the end of a pipe only once
  // no writer is left.
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), 3000);
  ::close(fds[1]);
  // Hands the read end over to the File, which closes it; the name serves for error messages and
  // need not be a path.
  File pipe_src(fds[0], "pipe");
  File dst = MustOpen(dir / "from_pipe", O_WRONLY | O_CREAT);
  auto [n, err] = GetParam().copy(dst, pipe_src);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(n, 3000u);
  EXPECT_EQ(Slurp(dir / "from_pipe"), data);

  const auto version = Slurp("/proc/version");
  // Guards the comparison below: with an empty file, a copy that moved nothing would pass.
  ASSERT_FALSE(version.empty());
  File proc = MustOpen("/proc/version", O_RDONLY);
  File dst2 = MustOpen(dir / "from_proc", O_WRONLY | O_CREAT);
  auto [m, err2] = GetParam().copy(dst2, proc);
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(m, version.size());
  EXPECT_EQ(Slurp(dir / "from_proc"), version);
}

// The last argument names the instances after the route, so a failing test shows which copy it ran
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Paths, FileCopyTest, testing::ValuesIn(kCopyPaths),
                         [](const auto& info) { return std::string(info.param.name); });

// A copy of a known length stops there, whichever way the bytes move, and
// a source that holds fewer says so.
TEST(CopyNTest, MovesExactlyNBytesFromThePositionAndNoMore) {
  constexpr std::size_t kScratch = kCopyBufferSize;
  ScratchDir dir;
  // The ten extra bytes are skipped by the seek in the loop, which leaves exactly 3 * kScratch.
  // The largest case therefore ends right at the end of the file and must still succeed.
  const auto data = Pattern(3 * kScratch + 10);
  Spit(dir / "src", data);
  struct Case {
    std::size_t n;
    bool onto_file;
  } cases[] = {{0, true},  {1, true},  {kScratch + 1, true},  {3 * kScratch, true},
               {0, false}, {1, false}, {kScratch + 1, false}, {3 * kScratch, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << (c.onto_file ? " onto a file" : " onto a buffer"));
    File src = MustOpen(dir / "src", O_RDONLY);
    ASSERT_EQ(src.Seek(10, Whence::kStart).first, 10);
    const std::vector<std::uint8_t> want(data.begin() + 10, data.begin() + 10 + c.n);
    if (c.onto_file) {
      // O_TRUNC empties the file that the cases share, so the comparison sees nothing from an
      // earlier one.
      File dst = MustOpen(dir / "dst", O_WRONLY | O_CREAT | O_TRUNC);
      auto [copied, err] = CopyN(dst, src, c.n);
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(copied, c.n);
      EXPECT_EQ(Slurp(dir / "dst"), want);
    } else {
      // A Buffer is not a File, so these cases take the route of reads and writes through memory.
      Buffer dst;
      auto [copied, err] = CopyN(dst, src, c.n);
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(copied, c.n);
      EXPECT_EQ(std::vector<std::uint8_t>(dst.Bytes().begin(), dst.Bytes().end()), want);
    }
    // The source position shows what was consumed: a read that took a full buffer for n = 1 would
    // leave it beyond 11 even if the right byte was written.
    EXPECT_EQ(src.Seek(0, Whence::kCurrent).first, static_cast<std::int64_t>(10 + c.n))
        << "read past the bytes it was asked for";
  }
  for (bool onto_file : {true, false}) {
    SCOPED_TRACE(onto_file ? "past the end onto a file" : "past the end onto a buffer");
    File src = MustOpen(dir / "src", O_RDONLY);
    File file_dst = MustOpen(dir / "dst", O_WRONLY | O_CREAT | O_TRUNC);
    Buffer buffer_dst;
    // The cast gives both branches of the conditional the common type Writer, which File and
    // Buffer do not otherwise share.
    Writer& dst = onto_file ? static_cast<Writer&>(file_dst) : buffer_dst;
    // The source is read from position 0 and asked for one byte more than it holds. The count
    // still reports the bytes that did arrive, next to the error.
    auto [copied, err] = CopyN(dst, src, data.size() + 1);
    EXPECT_EQ(copied, data.size());
    EXPECT_EQ(err, UnexpectedEnd());
  }
}

TEST(FileWriteToTest, OntoOtherWritersCopiesInBoundedWritesAndStopsAtTheFirstFault) {
  ScratchDir dir;
  const auto data = Pattern(200000);
  Spit(dir / "src", data);

  File src = MustOpen(dir / "src", O_RDONLY);
  FakeWriter all;
  auto [n, err] = src.WriteTo(all);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(all.bytes, data);
  EXPECT_THAT(all.writes, testing::Each(testing::Le(kCopyBufferSize)));

  // The first copy left src at its end; without the rewind the next one would find nothing to copy
  // and never reach the failing writer.
  ASSERT_EQ(src.Seek(0, Whence::kStart).first, 0);
  const Error failure("writer failed");
  FakeWriter failing;
  failing.FailAfter(70000, failure);
  auto [fn, ferr] = src.WriteTo(failing);
  // The count is what the writer accepted, not what was read from src, which may be further along.
  EXPECT_EQ(fn, 70000u);
  EXPECT_EQ(ferr, failure);

  ASSERT_EQ(src.Seek(0, Whence::kStart).first, 0);
  FakeWriter silent;
  silent.ShortAt(1, 100);
  auto [sn, serr] = src.WriteTo(silent);
  // The total of 100 shows that the copy stopped at the short write instead of offering the rest
  // again.
  EXPECT_EQ(sn, 100u);
  EXPECT_EQ(serr, ShortWrite());
}

// ---- CreateTemp ----

bool IsStagingName(const std::string& base, const std::string& prefix) {
  // The length is checked first, so the digits start at prefix.size() and are exactly nine: for
  // prefix "p" a name has 10 characters, as in "p000000042".
  if (base.size() != prefix.size() + 9 || base.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(base.begin() + static_cast<std::ptrdiff_t>(prefix.size()), base.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

TEST(CreateTempTest, MakesAnEmptyPrivateReadWriteFileNamedByPrefixAndNineDigits) {
  ScratchDir dir;
  auto [f, err] = CreateTemp(dir.path().string(), "kalvo-staging");
  ASSERT_FALSE(err) << err.message();
  fs::path name = f.Name();
  EXPECT_EQ(name.parent_path(), dir.path());
  // The prefix has 13 characters, and nine digits make 22.
  EXPECT_EQ(name.filename().string().size(), 22u);
  EXPECT_TRUE(IsStagingName(name.filename().string(), "kalvo-staging")) << name;
  EXPECT_EQ(fs::status(name).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(name), 0u);
  EXPECT_EQ(f.Seek(0, Whence::kCurrent).first, 0);
  EXPECT_TRUE(::fcntl(f.fd(), F_GETFD) & FD_CLOEXEC);

  const auto bytes = Pattern(10);
  ASSERT_FALSE(f.Write(bytes).second);
  std::vector<std::uint8_t> back(10);
  // The write left the position at 10, but ReadAt takes its own offset, so no seek is needed
  // before reading back.
  EXPECT_EQ(f.ReadAt(back, 0).first, 10u);
  EXPECT_EQ(back, bytes);
}

TEST(CreateTempTest, DirectoryComesFromTmpdirUnlessUnsetOrEmpty) {
  ScratchDir dir;
  // A null tmpdir stands for an unset variable, which is a different case from one set to the
  // empty string.
  struct Case {
    const char* tmpdir;
    std::string want;
  } cases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {dir.path().c_str(), dir.path().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir ? c.tmpdir : "(unset)");
    EnvVar env("TMPDIR", c.tmpdir);
    EXPECT_EQ(TempDir(), c.want);
    // An empty directory argument makes CreateTemp choose the directory itself, and the result
    // must agree with TempDir().
    auto [f, err] = CreateTemp("", "kalvo-staging");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(fs::path(f.Name()).parent_path(), fs::path(c.want));
    // Two of the cases create their file in /tmp, outside the scratch directory, so the test
    // removes it by hand.
    EXPECT_FALSE(Remove(f.Name()));
  }
}

TEST(CreateTempTest, MissingDirectoryFailsAtOnceWithTheOpenError) {
  ScratchDir dir;
  const std::string missing = dir / "missing";
  auto [f, err] = CreateTemp(missing, "kalvo-staging");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.sys_errno(), ENOENT);
  // rfind with position 0 can match only at the start, so this is a prefix test. The digits that
  // follow differ from run to run, which rules out comparing the whole message.
  EXPECT_EQ(err.message().rfind("open " + missing + "/kalvo-staging", 0), 0u) << err.message();
  EXPECT_FALSE(f.is_open());
}

// A name that exists already is never opened. The sequence is fixed to
// yield the same number twice: the first creation takes the name that
// number gives, the second clashes with it and must draw new digits,
// leaving the first file as it was.
TEST(CreateTempTest, ExistingNameIsNeverOpened) {
  ScratchDir dir;
  // 4000000042 mod 10^9 is 42, padded with zeros to nine digits: 000000042.
  constexpr std::uint32_t kNumber = 4000000042u;  // digits: its value mod 10^9
  temp_file_internal::SetNextNumber(kNumber);
  auto [first, err] = CreateTemp(dir.path().string(), "p");
  ASSERT_FALSE(err) << err.message();
  const std::string taken = dir / "p000000042";
  // The clash below depends on this exact name, so the test stops here if the number was turned
  // into digits differently.
  ASSERT_EQ(first.Name(), taken);
  ASSERT_FALSE(first.Write(std::vector<std::uint8_t>{0xAB}).second);
  struct stat taken_st;
  // Records the inode before closing. The file stays on disk, so its inode number cannot be reused
  // by the second one and a difference proves that they are two files.
  ASSERT_EQ(::fstat(first.fd(), &taken_st), 0);
  ASSERT_FALSE(first.Close());

  // The first creation moved the sequence on, so it is set back to make the second one start with
  // the taken name.
  temp_file_internal::SetNextNumber(kNumber);
  auto [second, err2] = CreateTemp(dir.path().string(), "p");
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_NE(second.Name(), taken);
  EXPECT_TRUE(IsStagingName(fs::path(second.Name()).filename().string(), "p")) << second.Name();
  struct stat second_st;
  ASSERT_EQ(::fstat(second.fd(), &second_st), 0);
  EXPECT_NE(second_st.st_ino, taken_st.st_ino) << "the existing file was opened";
  EXPECT_EQ(Slurp(taken), std::vector<std::uint8_t>{0xAB});
}

TEST(CreateTempTest, ConcurrentCallersGetDistinctFiles) {
  ScratchDir dir;
  constexpr int kThreads = 8, kEach = 50;
  // The outer vector has its full size before the threads start, and each thread appends to its
  // own element, so no mutex is needed.
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the captures by reference stay
    // valid because the threads are joined before the test returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto [f, err] = CreateTemp(dir.path().string(), "c");
        // A failed creation is not reported here but leaves a name out, which shows in the final
        // count.
        if (!err) names[t].push_back(f.Name());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : names) all.insert(v.begin(), v.end());
  // The set drops duplicates, so 8 * 50 = 400 distinct names are reached only if every call
  // succeeded and no two callers got the same file.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace kalvo::platform
