// Torvel::Write against real files: the staging file, the lock, the append
// and every fault that can be made here.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/platform/file.h"
#include "pkg/platform/io.h"
#include "pkg/platform/temp_file.h"
#include "pkg/platform/temp_file_internal.h"
#include "pkg/platform/testing_env.h"
#include "pkg/platform/testing_io.h"
#include "pkg/storage/torvel/v1/testing_container.h"
#include "pkg/storage/torvel/v1/torvel.h"
#include "pkg/utils/checksum/crc32c/crc32c_linux.h"

namespace kalvo::torvel::v1 {
namespace {

namespace fs = std::filesystem;
using platform::Buffer;
using platform::Error;
using platform::File;
using platform::Whence;
using platform::testing_env::EnvVar;
using platform::testing_env::FileSizeLimit;
using platform::testing_env::ScratchDir;
using platform::testing_env::Slurp;
using platform::testing_env::Spit;
using platform::testing_io::FakeReader;
using platform::testing_io::MemoryStream;
using platform::testing_io::StallingReader;

constexpr std::size_t kGobLen = 216;  // the all-zero GobHeader
constexpr std::size_t kOverhead = 48 + kGobLen;

std::string Le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// The container of an all-zero header around payload, built from the layout
// rather than from the section writers that Write calls.
std::string ExpectedContainer(const std::string& payload) {
  auto [gob, err] = Torvel::WriteGob({});
  EXPECT_FALSE(err);
  std::string pre("KVLO\x01\x00\x00\x00\x00\x00\x00\x00", 12);
  pre += std::string(8, '\0') + Le32(static_cast<std::uint32_t>(gob.Len()));
  pre.append(reinterpret_cast<const char*>(gob.Bytes().data()), gob.Len());
  auto [crc, crc_err] =
      crc32c::Crc32c({reinterpret_cast<const std::uint8_t*>(pre.data()), pre.size()});
  EXPECT_FALSE(crc_err);
  pre += Le32(crc) + "DATA";
  return pre + payload + std::string("\xFD\x4E\xE7\x54", 4) + std::string(8, '\0') + "OLVK";
}

std::vector<std::uint8_t> AsBytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string Payload(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

std::set<std::string> StagingFilesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.size() == 22 && n.starts_with("kalvo-staging")) names.insert(n);
  }
  return names;
}

// The staging files this process holds open, by their full names.
std::set<fs::path> OpenStagingFiles() {
  std::set<fs::path> names;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.filename().string().starts_with("kalvo-staging")) names.insert(target);
  }
  return names;
}

// Yields its bytes and, on its first read, notes which staging files the
// process holds open: while Write reads the payload, its own is one.
class SpyReader final : public platform::Reader {
 public:
  explicit SpyReader(std::string bytes) : bytes_(bytes) {}
  std::pair<std::size_t, Error> Read(std::span<std::uint8_t> p) override {
    if (!seen) seen = OpenStagingFiles();
    return bytes_.Read(p);
  }
  std::optional<std::set<fs::path>> seen;

 private:
  Buffer bytes_;
};

class TorvelWriteTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(staging_dir());
    tmpdir_.emplace("TMPDIR", staging_dir().c_str());
  }
  void TearDown() override { tmpdir_.reset(); }

  fs::path staging_dir() const { return root_.path() / "tmp"; }
  fs::path target_path() const { return root_.path() / "target"; }

  File OpenTarget(const std::string& initial = "", int flags = O_WRONLY) {
    Spit(target_path(), initial);
    auto [f, err] = File::Open(target_path().string(), flags, 0);
    EXPECT_FALSE(err) << err.message();
    return std::move(f);
  }

  static Error WriteBytes(const Torvel& t, const std::string& payload) {
    Buffer data(payload);
    return t.Write({}, data);
  }

  // The lock must be free again: a Write of "probe" on another thread
  // finishes (and, where it can, appends a container).
  static void ExpectLockFree(const Torvel& t) {
    Torvel other = t;
    auto done = std::async(std::launch::async, [other] {
      Buffer data(std::string("probe"));
      return other.Write({}, data);
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the lock is still held";
    (void)done.get();
  }

  void ExpectNoStagingFileLeft() {
    EXPECT_EQ(StagingFilesIn(staging_dir()), std::set<std::string>());
    EXPECT_EQ(OpenStagingFiles(), std::set<fs::path>()) << "a staging file is still open";
  }

  ScratchDir root_{"torvel_write_test"};
  std::optional<EnvVar> tmpdir_;
};

TEST_F(TorvelWriteTest, EachCallAppendsOneWholeContainerBackToBack) {
  File target = OpenTarget();
  Torvel t = NewTorvel(target);
  std::string want;
  for (std::size_t n : {574u, 0u, 1u, 70000u}) {
    SCOPED_TRACE(n);
    const std::string payload = Payload(n, static_cast<char>(n));
    ASSERT_FALSE(WriteBytes(t, payload));
    want += ExpectedContainer(payload);
    EXPECT_EQ(Slurp(target_path()), want);
    EXPECT_EQ(target.Seek(0, Whence::kCurrent).first, static_cast<std::int64_t>(want.size()));
    ExpectNoStagingFileLeft();
  }
  EXPECT_EQ(ExpectedContainer(Payload(574, 0)).size(), 838u);
}

// The target is opened without append mode and may be positioned anywhere;
// the container still goes to its end and nothing before it changes.
TEST_F(TorvelWriteTest, ContainerLandsAtTheEndWhereverTheTargetIsPositioned) {
  const std::string old = Payload(5000, 'a');
  for (std::int64_t pos : {0, 1234, 5000}) {
    SCOPED_TRACE(pos);
    File target = OpenTarget(old);
    ASSERT_EQ(target.Seek(pos, Whence::kStart).first, pos);
    ASSERT_FALSE(WriteBytes(NewTorvel(target), "payload"));
    EXPECT_EQ(Slurp(target_path()), old + ExpectedContainer("payload"));
    EXPECT_EQ(target.Seek(0, Whence::kCurrent).first,
              static_cast<std::int64_t>(old.size() + kOverhead + 7));
  }
}

TEST_F(TorvelWriteTest, StagingFileLivesInTmpdirOrTmpAndIsRemoved) {
  const std::string own = staging_dir().string();
  struct Case {
    const char* tmpdir;  // nullptr: unset
    fs::path dir;
  } cases[] = {
      {own.c_str(), own},
      {"", "/tmp"},
      {nullptr, "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EnvVar env("TMPDIR", c.tmpdir);
    File target = OpenTarget();
    SpyReader payload("some payload");
    Error err = NewTorvel(target).Write({}, payload);
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(payload.seen);
    ASSERT_EQ(payload.seen->size(), 1u) << "no staging file open during the write";
    const fs::path staging = *payload.seen->begin();
    EXPECT_EQ(staging.parent_path(), c.dir);
    EXPECT_FALSE(fs::exists(staging)) << staging << " was left";
    EXPECT_TRUE(OpenStagingFiles().empty()) << "the staging file is still open";
    EXPECT_EQ(Slurp(target_path()), ExpectedContainer("some payload"));
  }
}

// Faults before the append: the error comes back unchanged, the target keeps
// its bytes, no staging file stays and the lock is free again.
TEST_F(TorvelWriteTest, FaultsBeforeTheAppendLeaveTheTargetUntouched) {
  const std::string old = "old bytes";

  {
    SCOPED_TRACE("TMPDIR names a missing directory");
    const fs::path missing = root_.path() / "missing";
    EnvVar env("TMPDIR", missing.c_str());
    File target = OpenTarget(old);
    Torvel t = NewTorvel(target);
    Error err = WriteBytes(t, "payload");
    EXPECT_EQ(err.sys_errno(), ENOENT);
    EXPECT_TRUE(err.message().starts_with("open " + missing.string() + "/kalvo-staging"))
        << err.message();
    EXPECT_EQ(Slurp(target_path()), old);
    EXPECT_FALSE(fs::exists(missing));
    ExpectLockFree(t);
  }
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "payload reader throws" : "payload reader fails");
    File target = OpenTarget(old);
    Torvel t = NewTorvel(target);
    FakeReader reader(std::vector<std::uint8_t>(100, 'x'), Error("reader broke"));
    if (throws) {
      reader.ThrowAtEnd("reader threw");
      EXPECT_THROW((void)t.Write({}, reader), std::runtime_error);
    } else {
      EXPECT_EQ(t.Write({}, reader).message(), "Copy failed, count incorrect.");
    }
    EXPECT_EQ(Slurp(target_path()), old);
    ExpectNoStagingFileLeft();
    ExpectLockFree(t);
  }
  for (int lie_at : {1, 3}) {
    SCOPED_TRACE("payload reader claims more than it was offered at read " +
                 std::to_string(lie_at));
    File target = OpenTarget(old);
    Torvel t = NewTorvel(target);
    FakeReader reader(AsBytes(Payload(2000, 'l')), platform::EndOfStream(), lie_at == 1 ? 1 : 100);
    reader.OverclaimAt(lie_at);
    EXPECT_EQ(t.Write({}, reader).message(), "Copy failed, count incorrect.");
    const std::string now = Slurp(target_path());
    EXPECT_EQ(now.size(), old.size());
    EXPECT_TRUE(now == old) << "the target changed";
    ExpectNoStagingFileLeft();
    ExpectLockFree(t);
  }
  {
    // The File's own refusal of a closed descriptor is no sign of a file
    // system without locks: taken for one, it would let Write go on to a
    // later step and report that step's error instead.
    SCOPED_TRACE("target is closed");
    File target = OpenTarget(old);
    ASSERT_FALSE(target.Close());
    Torvel t = NewTorvel(target);
    EXPECT_EQ(WriteBytes(t, "payload").message(),
              "lock " + target_path().string() + ": Invalid argument");
    EXPECT_EQ(Slurp(target_path()), old);
    ExpectNoStagingFileLeft();
  }
  {
    SCOPED_TRACE("staging file cannot grow");
    File target = OpenTarget(old);
    Torvel t = NewTorvel(target);
    Error err;
    {
      FileSizeLimit limit(100);
      err = WriteBytes(t, Payload(1000, 'p'));
    }
    EXPECT_EQ(err.sys_errno(), EFBIG);
    EXPECT_TRUE(err.message().starts_with("write " + staging_dir().string() + "/kalvo-staging"))
        << err.message();
    EXPECT_EQ(Slurp(target_path()), old);
    ExpectNoStagingFileLeft();
    ExpectLockFree(t);
  }
  {
    SCOPED_TRACE("target cannot seek");
    const Error refused("target failed");
    MemoryStream target(AsBytes(old));
    target.FailSeek(refused);
    Torvel t = NewTorvel(target);
    EXPECT_EQ(WriteBytes(t, "payload"), refused);
    EXPECT_EQ(target.bytes, AsBytes(old));
    ExpectNoStagingFileLeft();
    ExpectLockFree(t);
  }
}

// A failed append takes back what it wrote when the target is a file, so
// the stream holds only whole containers.
TEST_F(TorvelWriteTest, AppendCutShortIsTruncatedBackToTheOldEnd) {
  const std::string old = Payload(5000, 'o');
  const std::string payload = Payload(1000, 'p');
  File target = OpenTarget(old);
  Torvel t = NewTorvel(target);
  Error err;
  {
    // Room for the 1264-byte staging file, not for the target's growth.
    FileSizeLimit limit(old.size() + 600);
    err = WriteBytes(t, payload);
  }
  EXPECT_EQ(err.message(), "write " + target_path().string() + ": File too large");
  EXPECT_EQ(Slurp(target_path()), old);
  EXPECT_EQ(target.Seek(0, Whence::kCurrent).first, static_cast<std::int64_t>(old.size()));
  ExpectNoStagingFileLeft();
  ExpectLockFree(t);

  EXPECT_EQ(Slurp(target_path()), old + ExpectedContainer("probe"));
}

TEST_F(TorvelWriteTest, AppendOntoAFullDeviceReturnsItsError) {
  auto [full, err] = File::Open("/dev/full", O_WRONLY, 0);
  ASSERT_FALSE(err);
  Torvel t = NewTorvel(full);
  EXPECT_EQ(WriteBytes(t, "payload").message(), "write /dev/full: No space left on device");
  ExpectNoStagingFileLeft();
  ExpectLockFree(t);
}

// A stream that cannot be truncated keeps what the failed append wrote.
TEST_F(TorvelWriteTest, AppendFailureOnAnUntruncatableStreamLeavesThePartialBytes) {
  const Error full("target failed");
  MemoryStream target(AsBytes("old"));
  target.FailAfter(100, full);
  Torvel t = NewTorvel(target);
  EXPECT_EQ(WriteBytes(t, "payload"), full);
  EXPECT_EQ(target.bytes, AsBytes("old" + ExpectedContainer("payload").substr(0, 100)));
  ExpectNoStagingFileLeft();
}

// The staging-name sequence is fixed to yield, next, the number of a file
// planted in the staging directory. Write must stage under another name and
// leave the planted file as it was.
TEST_F(TorvelWriteTest, ExistingStagingNameIsNeverOpened) {
  File target = OpenTarget();
  Torvel t = NewTorvel(target);
  const std::string planted = "kalvo-staging000000042";
  Spit(staging_dir() / planted, "planted");

  platform::temp_file_internal::SetNextNumber(42);
  SpyReader payload("payload");
  const Error err = t.Write({}, payload);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(payload.seen);
  ASSERT_EQ(payload.seen->size(), 1u);
  EXPECT_NE(payload.seen->begin()->filename(), planted) << "the planted file was staged into";
  EXPECT_EQ(Slurp(target_path()), ExpectedContainer("payload"));
  EXPECT_EQ(StagingFilesIn(staging_dir()), std::set<std::string>{planted});
  EXPECT_EQ(Slurp(staging_dir() / planted), "planted");
}

TEST_F(TorvelWriteTest, ReaderThatMakesNoProgressFailsTheWrite) {
  File target = OpenTarget("old");
  Torvel t = NewTorvel(target);
  StallingReader reader = StallingReader::Stuck();
  EXPECT_EQ(t.Write({}, reader).message(), "Copy failed, count incorrect.");
  EXPECT_EQ(reader.reads(), platform::kMaxEmptyReads);
  EXPECT_EQ(Slurp(target_path()), "old");
  ExpectNoStagingFileLeft();
  ExpectLockFree(t);
}

// Runs body in a child process and returns its exit status; the child
// reports through its status only, since assertions do not cross fork.
template <typename Body>
pid_t StartChild(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A payload of some 16 KB that names its writer and its place among that
// writer's writes, so that each container traces back to the one write
// that made it. At this size an unguarded append is overtaken in every run,
// not only in most.
std::string Tagged(int writer, int i) {
  return "writer " + std::to_string(writer) + " write " + std::to_string(i) + ";" +
         Payload(16000 + 17 * (i % 60), static_cast<char>(writer * 61 + i));
}

// The stream at path holds exactly the containers of payloads, each whole
// and each once, in any order.
void ExpectExactlyTheseContainers(const fs::path& path, const std::vector<std::string>& payloads) {
  const auto parsed = testing_container::ParseContainers(Slurp(path));
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.containers.size(), payloads.size());
  std::map<std::string, int> left;
  for (const auto& p : payloads) ++left[p];
  int strays = 0;
  for (const auto& c : parsed.containers) {
    if (left[c.payload]-- <= 0 && strays++ == 0) {
      ADD_FAILURE() << "unknown or repeated payload at offset " << c.offset;
    }
  }
  EXPECT_EQ(strays, 0);
}

// Writer `writer`'s first `each` tagged payloads, one Write each; the exit
// status of a child process that made them (0, or 3 at the first failure).
int AppendTagged(const Torvel& t, int writer, int each) {
  for (int i = 0; i < each; ++i) {
    Buffer data(Tagged(writer, i));
    if (t.Write({}, data)) return 3;
  }
  return 0;
}

// Every payload that AppendTagged makes for writers 0 .. writers-1.
std::vector<std::string> AllTagged(int writers, int each) {
  std::vector<std::string> all;
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < each; ++i) all.push_back(Tagged(w, i));
  }
  return all;
}

// Three writers on three threads. Two are Torvels made from one File: their
// own locks are unrelated, and they share the File's descriptor and so its
// OFD lock, which orders nothing between them; only the File can. The third
// writes through a second open of the path, held off by the OFD lock, which
// neither of the first two may let go while the other is still appending.
TEST_F(TorvelWriteTest, TorvelsSharingAFileAndAnotherOpenAppendOnlyWholeContainers) {
  constexpr int kWriters = 3, kEach = 300;
  File target = OpenTarget();
  auto [second, open_err] = File::Open(target_path().string(), O_WRONLY, 0);
  ASSERT_FALSE(open_err) << open_err.message();
  const Torvel writers[kWriters] = {NewTorvel(target), NewTorvel(target), NewTorvel(second)};
  std::vector<Error> errors(kWriters * kEach);
  std::latch start(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) errors[w * kEach + i] = WriteBytes(writers[w], Tagged(w, i));
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::string> landed;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      const Error& err = errors[w * kEach + i];
      EXPECT_FALSE(err) << "writer " << w << " write " << i << ": " << err.message();
      if (!err) landed.push_back(Tagged(w, i));
    }
  }
  ExpectExactlyTheseContainers(target_path(), landed);
  ExpectNoStagingFileLeft();
}

// A parent and two children forked after the File and its Torvel were made
// append through what they inherited. They share one open of the file, so
// its OFD lock is one lock to all three, and each process has its own copy
// of the object's lock: only a lock held per process orders them.
TEST_F(TorvelWriteTest, ProcessesSharingAnOpenThroughForkAppendOnlyWholeContainers) {
  constexpr int kEach = 300;
  File target = OpenTarget();
  const Torvel t = NewTorvel(target);
  // Closed by the parent once both children are up, so that the three
  // start together and not one fork's time apart.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  auto child = [&](int writer) {
    return StartChild([&, writer] {
      ::close(gate[1]);
      char c;
      if (::read(gate[0], &c, 1) != 0) return 2;
      return AppendTagged(t, writer, kEach);
    });
  };
  const pid_t children[] = {child(1), child(2)};
  ::close(gate[0]);
  ::close(gate[1]);
  ASSERT_GT(children[0], 0);
  ASSERT_GT(children[1], 0);
  EXPECT_EQ(AppendTagged(t, 0, kEach), 0);
  EXPECT_EQ(WaitChild(children[0]), 0);
  EXPECT_EQ(WaitChild(children[1]), 0);

  ExpectExactlyTheseContainers(target_path(), AllTagged(3, kEach));
  ExpectNoStagingFileLeft();
}

// Two opens of one path in a parent, each written through by a thread of its
// own, and a child forked after both opens, writing through the second. The
// process lock of one open must outlive the other's unlock: were the two to
// share one record lock, the first open's unlock would drop it for the
// whole parent while the second is still appending, and the child, which
// shares the second open and so its OFD lock, would find nothing in its way.
TEST_F(TorvelWriteTest, OneOpensUnlockLeavesAnotherOpensProcessLockInPlace) {
  constexpr int kEach = 300;
  File first = OpenTarget();
  auto [second, open_err] = File::Open(target_path().string(), O_WRONLY, 0);
  ASSERT_FALSE(open_err) << open_err.message();
  const Torvel through_first = NewTorvel(first), through_second = NewTorvel(second);
  const pid_t child = StartChild([&] { return AppendTagged(through_second, 2, kEach); });
  ASSERT_GT(child, 0);
  int results[2] = {-1, -1};
  std::thread a([&] { results[0] = AppendTagged(through_first, 0, kEach); });
  std::thread b([&] { results[1] = AppendTagged(through_second, 1, kEach); });
  a.join();
  b.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(WaitChild(child), 0);

  ExpectExactlyTheseContainers(target_path(), AllTagged(3, kEach));
  ExpectNoStagingFileLeft();
}

// Two processes, each with a File of its own on one path, append at once.
// The objects' locks are unrelated; only the advisory lock on the file keeps
// the containers whole. Large payloads make each append long enough for an
// unguarded one to be overtaken.
TEST_F(TorvelWriteTest, ProcessesAppendingToOnePathLeaveOnlyWholeContainers) {
  constexpr int kEach = 60;
  constexpr std::size_t kPayload = 100000;
  OpenTarget();
  auto append_all = [&](char tag) {
    auto [target, err] = File::Open(target_path().string(), O_WRONLY, 0);
    if (err) return 2;
    Torvel t = NewTorvel(target);
    for (int i = 0; i < kEach; ++i) {
      if (WriteBytes(t, Payload(kPayload, static_cast<char>(tag + i)))) return 3;
    }
    return 0;
  };
  const pid_t child = StartChild([&] { return append_all('c'); });
  ASSERT_GT(child, 0);
  const int mine = append_all('p');
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(mine, 0);

  const auto parsed = testing_container::ParseContainers(Slurp(target_path()));
  EXPECT_EQ(parsed.error, "");
  ASSERT_EQ(parsed.containers.size(), std::size_t{2 * kEach});
  std::map<std::string, int> left;
  for (int i = 0; i < kEach; ++i) {
    ++left[Payload(kPayload, static_cast<char>('c' + i))];
    ++left[Payload(kPayload, static_cast<char>('p' + i))];
  }
  for (const auto& c : parsed.containers) {
    EXPECT_GT(left[c.payload]--, 0) << "unknown or repeated payload at offset " << c.offset;
  }
}

// A process whose appends all fail (its file-size limit lies below the
// target's size) truncates the target back after each one, while another
// process appends. The truncate-back happens under the same lock as the
// append, so it never cuts off the other process's containers.
TEST_F(TorvelWriteTest, TruncateBackNeverRemovesAnotherProcesssContainer) {
  constexpr int kAppends = 150, kFailures = 300;
  const std::string old = ExpectedContainer("old") + ExpectedContainer("old");
  OpenTarget(old);
  const pid_t child = StartChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Room for a staging file, not for anything the target would become.
    const rlimit lim{old.size() - 1, old.size() - 1};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
    auto [target, err] = File::Open(target_path().string(), O_WRONLY, 0);
    if (err) return 3;
    Torvel t = NewTorvel(target);
    for (int i = 0; i < kFailures; ++i) {
      if (WriteBytes(t, "doomed").sys_errno() != EFBIG) return 4;
    }
    return 0;
  });
  ASSERT_GT(child, 0);
  auto [target, err] = File::Open(target_path().string(), O_WRONLY, 0);
  ASSERT_FALSE(err);
  Torvel t = NewTorvel(target);
  for (int i = 0; i < kAppends; ++i) ASSERT_FALSE(WriteBytes(t, "kept " + std::to_string(i)));
  EXPECT_EQ(WaitChild(child), 0);

  std::string want = old;
  for (int i = 0; i < kAppends; ++i) want += ExpectedContainer("kept " + std::to_string(i));
  EXPECT_EQ(Slurp(target_path()), want);
}

// Writers on one object and on its copies share one lock: every container
// lands whole, and each thread's containers keep their order.
TEST_F(TorvelWriteTest, ConcurrentWritersThroughAnObjectAndItsCopiesNeverInterleave) {
  constexpr int kThreads = 6, kEach = 12;
  constexpr std::size_t kPayload = 150000;
  File target = OpenTarget();
  const Torvel shared = NewTorvel(target);
  std::vector<std::thread> threads;
  std::vector<Error> errors(kThreads * kEach);
  std::latch start(kThreads);
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      Torvel copy = shared;
      start.arrive_and_wait();
      const Torvel& t = th % 2 ? copy : shared;
      for (int i = 0; i < kEach; ++i) {
        errors[th * kEach + i] =
            WriteBytes(t, Payload(kPayload, static_cast<char>(th * kEach + i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_FALSE(e) << e.message();

  std::map<std::string, int> which;
  for (int k = 0; k < kThreads * kEach; ++k)
    which[ExpectedContainer(Payload(kPayload, static_cast<char>(k)))] = k;
  const std::string all = Slurp(target_path());
  const std::size_t size = kOverhead + kPayload;
  ASSERT_EQ(all.size(), size * kThreads * kEach);
  std::vector<int> last(kThreads, -1);
  std::set<int> seen;
  for (std::size_t off = 0; off < all.size(); off += size) {
    auto it = which.find(all.substr(off, size));
    ASSERT_NE(it, which.end()) << "torn container at offset " << off;
    int th = it->second / kEach, i = it->second % kEach;
    EXPECT_GT(i, last[th]) << "thread " << th << " out of order";
    last[th] = i;
    seen.insert(it->second);
  }
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kEach});
  ExpectNoStagingFileLeft();
}

}  // namespace
}  // namespace kalvo::torvel::v1
