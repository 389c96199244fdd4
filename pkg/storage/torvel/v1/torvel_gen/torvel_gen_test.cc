// Drives the real torvel_gen binary in a fresh scratch directory per case.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/platform/testing_env.h"
#include "pkg/storage/torvel/v1/testing_container.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kalvo::platform::testing_env::ScratchDir;
using kalvo::platform::testing_env::Slurp;
using kalvo::platform::testing_env::Spit;
using kalvo::torvel::v1::testing_container::ParseContainers;

constexpr std::uintmax_t kContainerSize = 838;
constexpr char kAllLines[] = "--start\n--closed\n--verify\n--verified\n--end\n";
constexpr char kUpToVerify[] = "--start\n--closed\n--verify\n";
constexpr uid_t kNobody = 65534;

struct Outcome {
  int exit_status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::optional<std::string> tmpdir = std::nullopt;  // nullopt: <scratch>/tmp
  std::vector<std::string> args = {};
  bool as_nobody = false;                          // drop root to uid and gid 65534 first
  bool stdout_pipe = false;                        // a pipe instead of a file on standard output
  bool pipe_reader_gone = false;                   // with stdout_pipe: its read end is closed first
  std::optional<long> fsize_limit = std::nullopt;  // RLIMIT_FSIZE in bytes
  bool stderr_closed = false;                      // start with no descriptor 2
};

// A started run; Finish collects it.
struct Child {
  pid_t pid = -1;
  int pipe_read_fd = -1;
  bool stdout_to_file = false;
  bool stderr_closed = false;
  fs::path out_path, err_path;
};

// Each case gets <scratch>/work as the working directory and <scratch>/tmp
// as TMPDIR unless it says otherwise; both are open to the unprivileged
// user so that cases can drop to it.
class TorvelGenTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(root_.path(),
                    fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
    fs::create_directory(work());
    fs::create_directory(tmp());
    fs::permissions(tmp(), fs::perms::all | fs::perms::sticky_bit);
  }

  fs::path work() const { return root_.path() / "work"; }
  fs::path tmp() const { return root_.path() / "tmp"; }
  fs::path newfile() const { return work() / "newfile"; }

  // Starts torvel_gen without waiting for it. Runs that are alive at the
  // same time need their own tag, which names their output files.
  Child Start(RunOptions opts = {}, const std::string& tag = "") {
    if (!opts.tmpdir) opts.tmpdir = tmp().string();
    std::vector<std::string> argv;
    if (opts.fsize_limit) {
      argv = {"/usr/bin/prlimit", "--fsize=" + std::to_string(*opts.fsize_limit)};
    }
    if (opts.as_nobody) {
      argv.insert(argv.end(),
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    argv.push_back(TORVEL_GEN_PATH);
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("TMPDIR=")) continue;
      env.emplace_back(*e);
    }
    if (opts.tmpdir) env.push_back("TMPDIR=" + *opts.tmpdir);

    Child child;
    child.stdout_to_file = !opts.stdout_pipe;
    child.stderr_closed = opts.stderr_closed;
    child.out_path = root_.path() / ("stdout" + tag);
    child.err_path = root_.path() / ("stderr" + tag);
    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, work().c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (opts.stdout_pipe) {
      EXPECT_EQ(::pipe(pipe_fds), 0);
      if (opts.pipe_reader_gone) ::close(std::exchange(pipe_fds[0], -1));
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
      if (pipe_fds[0] >= 0) posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
      posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, child.out_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (opts.stderr_closed) {
      posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, child.err_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // An ignored SIGPIPE or SIGXFSZ survives exec, so a test runner that
    // inherited one would hide what the command does about them. Every run
    // starts from the defaults, as from a plain shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    auto to_c = [](std::vector<std::string>& v) {
      std::vector<char*> c;
      for (auto& s : v) c.push_back(s.data());
      c.push_back(nullptr);
      return c;
    };
    auto c_argv = to_c(argv);
    auto c_env = to_c(env);
    int rc = ::posix_spawn(&child.pid, c_argv[0], &actions, &attr, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    child.pipe_read_fd = pipe_fds[0];
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << rc;
      child.pid = -1;
    }
    return child;
  }

  Outcome Finish(Child& child) {
    Outcome outcome;
    if (child.pipe_read_fd >= 0) {
      char buf[512];
      ssize_t n;
      while ((n = ::read(child.pipe_read_fd, buf, sizeof buf)) > 0) outcome.out.append(buf, n);
      ::close(std::exchange(child.pipe_read_fd, -1));
    }
    if (child.pid < 0) return outcome;
    int status;
    EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (child.stdout_to_file) outcome.out = Slurp(child.out_path);
    if (!child.stderr_closed) outcome.err = Slurp(child.err_path);
    return outcome;
  }

  // Finish for a run that might hang: one still running after `limit` is
  // killed, which fails the test instead of holding it for ever.
  Outcome FinishWithin(Child& child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      siginfo_t info = {};
      // WNOWAIT leaves the child to Finish to collect.
      if (::waitid(P_PID, child.pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "torvel_gen still running after " << limit.count() << " ms; killed";
        ::kill(child.pid, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Finish(child);
  }

  Outcome Run(RunOptions opts = {}) {
    Child child = Start(std::move(opts));
    return Finish(child);
  }

  void ExpectNoStagingFileLeft() {
    EXPECT_TRUE(fs::is_empty(tmp())) << "a staging file was left in " << tmp();
  }

  ScratchDir root_{"torvel_gen_test"};
};

TEST_F(TorvelGenTest, FreshFileHoldsOneContainerAndTheRunPrintsFiveLines) {
  Outcome run = Run();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, kAllLines);
  EXPECT_EQ(run.err, "");

  const std::string bytes = Slurp(newfile());
  ASSERT_EQ(bytes.size(), kContainerSize);
  EXPECT_EQ(bytes.substr(0, 4), "KVLO");
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "OLVK");
  EXPECT_EQ(bytes.substr(20, 4), std::string("\xd8\x00\x00\x00", 4)) << "GobHeaderLen 216";
  EXPECT_EQ(bytes.substr(24 + 216 + 4, 4), "DATA");
  EXPECT_EQ(bytes.substr(248, 74),
            "Lorem Ipsum is simply dummy text of the printing and typesetting industry.");
  ExpectNoStagingFileLeft();

  // The file is created 0666 under the umask (here 022 from the parent).
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(newfile()).permissions()), 0666 & ~mask);
}

TEST_F(TorvelGenTest, EachRunAppendsTheSameContainer) {
  for (int i = 1; i <= 3; ++i) {
    Outcome run = Run();
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, kAllLines);
    EXPECT_EQ(fs::file_size(newfile()), i * kContainerSize);
  }
  const std::string bytes = Slurp(newfile());
  EXPECT_EQ(bytes.substr(0, kContainerSize), bytes.substr(kContainerSize, kContainerSize));
  EXPECT_EQ(bytes.substr(0, kContainerSize), bytes.substr(2 * kContainerSize));
  ExpectNoStagingFileLeft();
}

TEST_F(TorvelGenTest, ArgumentsAreIgnored) {
  Outcome run = Run({.args = {"--help", "-v", "other"}});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, kAllLines);
  EXPECT_EQ(fs::file_size(newfile()), kContainerSize);
}

// The container is appended after foreign bytes; the check of the first four
// bytes then fails on this and every later run. Standard output is a pipe
// here: the lines before the fatal stop must not be lost in a buffer.
TEST_F(TorvelGenTest, JunkAtTheStartIsAppendedToAndReportedCorrupt) {
  Spit(newfile(), "not a container");
  for (int i = 1; i <= 2; ++i) {
    Outcome run = Run({.stdout_pipe = true});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, kUpToVerify);
    EXPECT_EQ(run.err, "torvel_gen: Corrupted torvel file\n");
    const std::string bytes = Slurp(newfile());
    EXPECT_EQ(bytes.size(), 15 + i * kContainerSize);
    EXPECT_EQ(bytes.substr(0, 15), "not a container");
    EXPECT_EQ(bytes.substr(15, 4), "KVLO");
  }
  ExpectNoStagingFileLeft();
}

TEST_F(TorvelGenTest, DirectoryNamedNewfileStopsAtTheOpen) {
  fs::create_directory(newfile());
  Outcome run = Run();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "--start\n");
  EXPECT_EQ(run.err, "torvel_gen: open newfile: Is a directory\n");
  ExpectNoStagingFileLeft();
}

TEST_F(TorvelGenTest, MissingTmpdirStopsTheWriteAndLeavesNewfileEmpty) {
  const std::string missing = (root_.path() / "missing").string();
  Outcome run = Run({.tmpdir = missing});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "--start\n");
  EXPECT_TRUE(run.err.starts_with("torvel_gen: open " + missing + "/kalvo-staging")) << run.err;
  EXPECT_TRUE(run.err.ends_with(": No such file or directory\n")) << run.err;
  EXPECT_EQ(fs::file_size(newfile()), 0u) << "created, but nothing appended";
}

// A FIFO is no file to append to. Opened for writing, one with no reader
// would hold the open for ever; the command must fail at once either way,
// and nothing may come through to a reader that is there.
TEST_F(TorvelGenTest, FifoNamedNewfileFailsAtOnceWithOrWithoutAReader) {
  ASSERT_EQ(::mkfifo(newfile().c_str(), 0644), 0);
  struct Case {
    bool reader;
    const char* err;
  } cases[] = {
      {false, "torvel_gen: open newfile: No such device or address\n"},
      {true, "torvel_gen: seek newfile: Illegal seek\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader ? "with a reader" : "without a reader");
    // Non-blocking, the read end opens without waiting for a writer.
    const int reader = c.reader ? ::open(newfile().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (c.reader) {
      ASSERT_GE(reader, 0);
    }
    Child child = Start();
    Outcome run = FinishWithin(child, std::chrono::seconds(10));
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "--start\n");
    EXPECT_EQ(run.err, c.err);
    if (c.reader) {
      char byte;
      EXPECT_LE(::read(reader, &byte, 1), 0) << "bytes came through the FIFO";
      ::close(reader);
    }
    EXPECT_TRUE(fs::is_fifo(newfile()));
    ExpectNoStagingFileLeft();
  }
}

// Limits and descriptors the command may be started with. Each of them, left
// alone, ends a run in a way that harms "newfile": killed part-way through
// an append, the fatal report written into it, or killed before it is ever
// written.

// The limit cuts the append short. Killed by SIGXFSZ, the command would
// leave a torn container at the end and its staging file behind; seen as
// an error, the append is taken back.
TEST_F(TorvelGenTest, FileSizeLimitFailsTheAppendAndLeavesNewfileAsItWas) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs util-linux prlimit";
  ASSERT_EQ(Run().exit_status, 0);
  const std::string before = Slurp(newfile());
  ASSERT_EQ(before.size(), kContainerSize);

  Outcome run = Run({.fsize_limit = 1024});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "--start\n");
  EXPECT_EQ(run.err, "torvel_gen: write newfile: File too large\n");
  const std::string after = Slurp(newfile());
  EXPECT_EQ(after.size(), before.size());
  EXPECT_TRUE(after == before) << "newfile's bytes changed";
  ExpectNoStagingFileLeft();
}

// With descriptor 2 free, "newfile" would be opened onto it, and the
// report of the failed write would land in the file.
TEST_F(TorvelGenTest, ClosedStandardErrorIsNeverNewfile) {
  Outcome run = Run({.tmpdir = (root_.path() / "missing").string(), .stderr_closed = true});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "--start\n");
  ASSERT_TRUE(fs::exists(newfile()));
  EXPECT_EQ(Slurp(newfile()), "") << "the fatal report went into newfile";
}

// Like `torvel_gen | true`: the progress lines have no reader, which is no
// reason to stop.
TEST_F(TorvelGenTest, StandardOutputWithoutAReaderDoesNotStopTheRun) {
  Outcome run = Run({.stdout_pipe = true, .pipe_reader_gone = true});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string bytes = Slurp(newfile());
  EXPECT_EQ(bytes.size(), kContainerSize);
  const auto parsed = ParseContainers(bytes);
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.containers.size(), 1u);
  ExpectNoStagingFileLeft();
}

// Every run appends while others append and check. Appends that are not
// kept apart land at one offset over each other, and a check that reads the
// file's end while another container is still coming in calls a sound file
// corrupt.
TEST_F(TorvelGenTest, FiftyRunsAtOnceAppendFiftyWholeContainers) {
  constexpr int kRuns = 50;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(newfile());
    std::vector<Child> children;
    for (int i = 0; i < kRuns; ++i) {
      // append, not "." + ...: g++ 12 at -O3 warns falsely (-Wrestrict) there.
      children.push_back(Start({}, std::string(".").append(std::to_string(i))));
    }

    int succeeded = 0;
    std::string first_failure;
    for (Child& child : children) {
      Outcome run = Finish(child);
      if (run.exit_status == 0 && run.out == kAllLines && run.err.empty()) {
        ++succeeded;
      } else if (first_failure.empty()) {
        first_failure = "status " + std::to_string(run.exit_status) + ", stdout \"" + run.out +
                        "\", stderr \"" + run.err + "\"";
      }
    }
    EXPECT_EQ(succeeded, kRuns) << "first failed run: " << first_failure;

    const auto parsed = ParseContainers(Slurp(newfile()));
    EXPECT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.containers.size(), static_cast<std::size_t>(succeeded));
    ASSERT_FALSE(parsed.containers.empty());
    const auto& first = parsed.containers.front();
    EXPECT_EQ(first.header.size(), 216u);
    EXPECT_EQ(first.payload.size(), 574u);
    int differing = 0;
    for (const auto& c : parsed.containers) {
      if (c.header != first.header || c.payload != first.payload) ++differing;
    }
    EXPECT_EQ(differing, 0) << "containers unlike the first";
    ExpectNoStagingFileLeft();
  }
}

// Root passes every permission check, so these cases run the command as
// uid and gid 65534 in a working directory that stays root's (0755).
bool CanDropPrivileges() { return ::geteuid() == 0 && fs::exists("/usr/bin/setpriv"); }

// Writable but not readable: the container lands, the reopen fails, and the
// read that follows reports it.
TEST_F(TorvelGenTest, UnreadableNewfileStopsAtTheReadWithInvalidArgument) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv to run as another user";
  Spit(newfile(), "");
  fs::permissions(newfile(), fs::perms::owner_write);
  ASSERT_EQ(::chown(newfile().c_str(), kNobody, kNobody), 0);
  Outcome run = Run({.as_nobody = true});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, kUpToVerify);
  EXPECT_EQ(run.err, "torvel_gen: read newfile: Invalid argument\n");
  EXPECT_EQ(fs::file_size(newfile()), kContainerSize);
  ExpectNoStagingFileLeft();
}

// A directory the user cannot write: no new file can be made there, but an
// existing writable one is appended to, since staging happens in TMPDIR.
TEST_F(TorvelGenTest, UnwritableDirectoryRefusesANewFileButServesAnExistingOne) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv to run as another user";
  Outcome refused = Run({.as_nobody = true});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "--start\n");
  EXPECT_EQ(refused.err, "torvel_gen: open newfile: Permission denied\n");
  EXPECT_FALSE(fs::exists(newfile()));

  Spit(newfile(), "");
  ASSERT_EQ(::chown(newfile().c_str(), kNobody, kNobody), 0);
  Outcome served = Run({.as_nobody = true});
  EXPECT_EQ(served.exit_status, 0) << served.err;
  EXPECT_EQ(served.out, kAllLines);
  EXPECT_EQ(fs::file_size(newfile()), kContainerSize);
  ExpectNoStagingFileLeft();
}

}  // namespace
