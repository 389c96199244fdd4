// torvel_gen: appends one sample container to "newfile" in the working
// directory, reopens the file and checks that it begins with the leading
// magic and ends with the trailing magic.
//
// Progress goes to standard output with write(2), unbuffered, so the lines
// of the steps that ran are there when a fatal stop follows, whatever
// standard output is. A fatal stop prints "torvel_gen: " and the error on
// standard error and exits with status 1. Arguments are ignored.
//
// Before anything else the command puts /dev/null on whichever of
// descriptors 0, 1 and 2 it was started without, so that none of its own
// files can take one of them and receive a progress line or a fatal
// report. It ignores SIGPIPE, since a progress line with no reader is as
// ignorable as any other lost line, and SIGXFSZ, so that a file-size limit
// fails the append with EFBIG, which the writer takes back, instead of
// killing the process with a torn container in "newfile" and the staging
// file left behind.
//
// Runs may share "newfile": the writer holds an exclusive lock on it while
// it appends, and the check holds a shared one while it takes the file's
// size and reads both ends, so it never looks at a container still coming
// in.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "pkg/platform/eintr.h"
#include "pkg/platform/error.h"
#include "pkg/platform/file.h"
#include "pkg/platform/io.h"
#include "pkg/storage/torvel/v1/torvel.h"

namespace {

using kalvo::platform::Buffer;
using kalvo::platform::File;
using kalvo::platform::RetryOnEintr;

constexpr char kTarget[] = "newfile";

// Four sentences of 74, 170, 120 and 207 bytes; only the total, which sets
// the size of every container this command writes, matters.
constexpr std::string_view kSample =
    "Lorem Ipsum is simply dummy text of the printing and typesetting industry. "
    "Lorem Ipsum has been the industry's standard dummy text ever since the 1500s, "
    "when an unknown printer took a galley of type and scrambled it to make a type "
    "specimen book. "
    "It has survived not only five centuries, but also the leap into electronic "
    "typesetting, remaining essentially unchanged. "
    "It was popularised in the 1960s with the release of Letraset sheets containing "
    "Lorem Ipsum passages, and more recently with desktop publishing software like "
    "Aldus PageMaker including versions of Lorem Ipsum.";
static_assert(kSample.size() == 574);

// The command's own copies of the magics' bytes: the check reads the file
// as bytes and must not lean on the writer's values.
constexpr std::uint8_t blockStartCheck[4] = {'K', 'V', 'L', 'O'};
constexpr std::uint8_t blockEndCheck[4] = {'O', 'L', 'V', 'K'};

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, text.data(), text.size()); });
    if (n <= 0) return;  // a lost line is no reason to stop
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Progress(std::string_view line) {
  std::string out(line);
  out += '\n';
  WriteAll(STDOUT_FILENO, out);
}

[[noreturn]] void Fatal(std::string_view message) {
  std::string out = "torvel_gen: ";
  out += message;
  out += '\n';
  WriteAll(STDERR_FILENO, out);
  std::exit(1);
}

// open(2) hands out the lowest free descriptor, so filling the gaps in
// order puts /dev/null exactly on the closed ones.
void OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null_fd = RetryOnEintr([] { return ::open("/dev/null", O_RDWR); });
    // Left open, the gap would go to "newfile" or the staging file; stop
    // before either exists. Nothing can be reported where it is sure to
    // land, so the status alone tells.
    if (null_fd != fd) std::_Exit(1);
  }
}

}  // namespace

int main() {
  namespace v1 = kalvo::torvel::v1;

  OpenStandardDescriptors();
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);

  Progress("--start");
  // An open for writing waits for a reader when "newfile" is a FIFO, for
  // ever if none comes; opened without waiting, it fails at once with ENXIO
  // instead. A regular file ignores O_NONBLOCK, and it is cleared right
  // after the open, so that no later call on the file behaves otherwise.
  auto [file, open_err] = File::Open(kTarget, O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
  if (open_err) Fatal(open_err.message());
  if (const int flags = ::fcntl(file.fd(), F_GETFL);
      flags < 0 || ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    Fatal(kalvo::platform::Error::FromErrno("open", kTarget, errno).message());
  }

  v1::Torvel torvel = v1::NewTorvel(file);
  v1::GobHeader gobHeader;
  Buffer data(kSample);
  if (auto err = torvel.Write(gobHeader, data)) Fatal(err.message());
  (void)file.Close();
  Progress("--closed");
  Progress("--verify");

  auto [fileSize, stat_err] = kalvo::platform::FileSize(kTarget);
  if (stat_err) Fatal(stat_err.message());
  // A failed open is not checked here: the read below then fails with
  // "Invalid argument", and that is what stops the run.
  auto [rfile, reopen_err] = File::Open(kTarget, O_RDONLY, 0);

  // Another run may be appending right now. Under the lock the file ends
  // with a whole container; the size taken by name before it may point into
  // one that has grown since. Where the file system keeps no advisory locks
  // the check goes on without one, open to a concurrent append as it always
  // is there. Any other refusal is fatal: unlocked, the check could call a
  // sound file corrupt.
  if (rfile.is_open()) {
    if (auto err = rfile.Lock(File::LockMode::kShared);
        err && !kalvo::platform::IsLockUnsupported(err)) {
      Fatal(err.message());
    }
    if (auto [lockedSize, err] = rfile.Size(); !err) fileSize = lockedSize;
  }

  std::uint8_t blockStart[4] = {};
  if (auto [n, err] = rfile.Read(blockStart); err) Fatal(err.message());
  std::uint8_t blockEnd[4] = {};
  const std::int64_t start = fileSize - 4;
  // Short or failed, the bytes it leaves at zero fail the comparison; no
  // magic holds a zero byte.
  (void)rfile.ReadAt(blockEnd, start);
  (void)rfile.Close();

  if (std::memcmp(blockStart, blockStartCheck, 4) != 0) Fatal("Corrupted torvel file");
  if (std::memcmp(blockEnd, blockEndCheck, 4) != 0) Fatal("Corrupted torvel file");
  Progress("--verified");
  Progress("--end");
  return 0;
}
