// Torvel::Write side by side with the bare system calls its design needs.
//
//   TorvelWrite/N      Write of an all-zero header and an N-byte payload
//                      onto a file, through a staging file in TMPDIR.
//   BareReadWrite/N    the same container bytes, precomputed, through the
//   BareKernelCopy/N   same calls: exclusive create of the staging file, the
//                      four section writes, the target's append locks (the
//                      object's and the File's mutexes, the process's record
//                      lock, the OFD lock), seek of the target to its end,
//                      rewind, the copy of exactly the staged bytes
//                      (read/write through 64 KiB, or copy_file_range), the
//                      unlocks, unlink, close.
//   LockPair/kind      taking and releasing a whole-file lock, as an OFD lock
//                      (fcntl F_OFD_SETLKW) and as flock(2), and the whole
//                      hold of an append (File::LockAppend, UnlockAppend).
//   WriteGob           the header serialisation alone.
//   PeakMemory         the resident memory that one Write of a 256 MiB
//                      payload adds on top of the caller's payload.
//
// Small payloads give containers per second (items_per_second), large ones
// bytes per second. Payloads of 1 MiB and more start each iteration on an
// empty target, truncated outside the timing, so that every run sees the
// same file sizes.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/platform/file.h"
#include "pkg/platform/io.h"
#include "pkg/platform/temp_file.h"
#include "pkg/storage/torvel/v1/torvel.h"
#include "pkg/storage/torvel/v1/torvel_internal.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = kalvo::torvel::v1;
using kalvo::platform::Buffer;
using kalvo::platform::Error;
using kalvo::platform::File;

constexpr std::int64_t kSmall = 574;
constexpr std::int64_t kLarge = std::int64_t{64} << 20;
constexpr std::int64_t kResetEachIteration = std::int64_t{1} << 20;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::path(kalvo::platform::TempDir()) / "write_bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() { fs::remove_all(path_); }
  std::string operator/(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::vector<std::uint8_t> Payload(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>('a' + i % 26);
  return v;
}

File OpenTarget(const std::string& name) {
  auto [f, err] = File::Open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err) std::abort();
  return std::move(f);
}

void ResetTarget(benchmark::State& state, File& target) {
  state.PauseTiming();
  if (target.Truncate(0)) std::abort();
  state.ResumeTiming();
}

void Report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_TorvelWrite(benchmark::State& state) {
  ScratchDir dir;
  File target = OpenTarget(dir / "target");
  const v1::Torvel torvel = v1::NewTorvel(target);
  const auto payload = Payload(static_cast<std::size_t>(state.range(0)));
  const bool large = state.range(0) >= kResetEachIteration;
  std::optional<Buffer> data;
  for (auto _ : state) {
    // The caller's payload is ready before it calls Write, and released
    // after it (emplace frees the last one); for a small one pausing the
    // clock would cost more than making it.
    if (large) state.PauseTiming();
    data.emplace(payload);
    if (large) {
      if (target.Truncate(0)) std::abort();
      state.ResumeTiming();
    }
    if (auto err = torvel.Write({}, *data)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  Report(state);
}

// The container's bytes, built once with the section writers.
struct Sections {
  std::vector<std::uint8_t> preamble, payload, footer;
};

Sections BuildSections(std::size_t n) {
  Sections s;
  s.payload = Payload(n);
  auto [gob, err] = v1::Torvel::WriteGob({});
  if (err) std::abort();
  auto [f, fill_err] = v1::internal::FillTorvelFormat(gob.Bytes(), nullptr);
  if (fill_err) std::abort();
  Buffer pre, end;
  if (v1::Torvel::WriteBegin(pre, f) || v1::Torvel::WriteEnd(end, f)) std::abort();
  s.preamble.assign(pre.Bytes().begin(), pre.Bytes().end());
  s.footer.assign(end.Bytes().begin(), end.Bytes().end());
  return s;
}

void MustWrite(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::abort();
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A lock request as File makes it: cmd F_OFD_SETLKW on the file's bytes
// (Lock, Unlock), or F_SETLKW on the byte of the process lock of one File
// (LockAppend).
void SetLock(int fd, int cmd, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = cmd == F_SETLKW ? File::kLockedBytes : 0;
  lock.l_len = cmd == F_SETLKW ? 1 : File::kLockedBytes;
  if (::fcntl(fd, cmd, &lock) != 0) std::abort();
}

// Everything a Write of these sections does in the system, as bare calls.
// Staging names follow the same generator as CreateTemp's.
class BareAppender {
 public:
  explicit BareAppender(const Sections& s)
      : s_(s),
        staged_(s.preamble.size() + s.payload.size() + s.footer.size()),
        dir_(kalvo::platform::TempDir()),
        scratch_(std::make_unique<std::uint8_t[]>(kScratch)),
        counter_(static_cast<std::uint32_t>(::getpid()) * 7919u) {}

  template <bool kKernelCopy>
  void Append(int target) {
    std::unique_lock object(object_mu_);
    char name[4096];
    std::snprintf(name, sizeof name, "%s/kalvo-staging%09u", dir_.c_str(),
                  (counter_ = counter_ * 1664525u + 1013904223u) % 1000000000u);
    int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    MustWrite(fd, s_.preamble.data(), s_.preamble.size());
    MustWrite(fd, s_.payload.data(), s_.payload.size());
    MustWrite(fd, s_.footer.data(), 4);
    MustWrite(fd, s_.footer.data() + 4, 12);
    std::scoped_lock append(file_mu_);
    SetLock(target, F_SETLKW, F_WRLCK);
    SetLock(target, F_OFD_SETLKW, F_WRLCK);
    if (::lseek(target, 0, SEEK_END) < 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
    for (std::size_t left = staged_; left > 0;) {
      ssize_t n;
      if constexpr (kKernelCopy) {
        n = ::copy_file_range(fd, nullptr, target, nullptr, left, 0);
      } else {
        n = ::read(fd, scratch_.get(), std::min(left, kScratch));
        if (n > 0) MustWrite(target, scratch_.get(), static_cast<std::size_t>(n));
      }
      if (n <= 0) std::abort();
      left -= static_cast<std::size_t>(n);
    }
    SetLock(target, F_OFD_SETLKW, F_UNLCK);
    SetLock(target, F_SETLKW, F_UNLCK);
    ::unlink(name);
    ::close(fd);
  }

 private:
  static constexpr std::size_t kScratch = kalvo::platform::kCopyBufferSize;
  const Sections& s_;
  const std::size_t staged_;
  const std::string dir_;
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::uint32_t counter_;
  std::shared_mutex object_mu_;
  std::mutex file_mu_;
};

template <bool kKernelCopy>
void BM_Bare(benchmark::State& state) {
  ScratchDir dir;
  File target = OpenTarget(dir / "target");
  const Sections s = BuildSections(static_cast<std::size_t>(state.range(0)));
  BareAppender bare(s);
  for (auto _ : state) {
    if (state.range(0) >= kResetEachIteration) ResetTarget(state, target);
    bare.Append<kKernelCopy>(target.fd());
  }
  Report(state);
}

void BM_BareReadWrite(benchmark::State& state) { BM_Bare<false>(state); }
void BM_BareKernelCopy(benchmark::State& state) { BM_Bare<true>(state); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Write and its bare calls (the kernel copy, which Write makes onto a file)
// taken in turns, each onto a target of its own, so that the drift of a
// shared machine and of the file system falls on both alike.
// bare_over_write is the ratio of their median times: 1 means Write costs
// nothing beyond its system calls.
void BM_WriteOverBare(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  ScratchDir dir;
  File write_target = OpenTarget(dir / "write_target");
  File bare_target = OpenTarget(dir / "bare_target");
  const v1::Torvel torvel = v1::NewTorvel(write_target);
  const Sections s = BuildSections(static_cast<std::size_t>(state.range(0)));
  BareAppender bare(s);
  const bool large = state.range(0) >= kResetEachIteration;
  std::vector<double> write_ns, bare_ns;
  std::optional<Buffer> data;
  const auto elapsed_ns = [](auto&& step) {
    const auto t0 = Clock::now();
    step();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
  bool bare_first = true;
  for (auto _ : state) {
    data.emplace(s.payload);
    if (large && (write_target.Truncate(0) || bare_target.Truncate(0))) std::abort();
    Error err;
    double bare_time = 0, write_time = 0;
    const auto bare_turn = [&] {
      bare_time = elapsed_ns([&] { bare.Append<true>(bare_target.fd()); });
    };
    const auto write_turn = [&] {
      write_time = elapsed_ns([&] { err = torvel.Write({}, *data); });
    };
    // The order alternates, so that neither side always runs on the caches
    // the other has just warmed or cooled.
    bare_first = !bare_first;
    if (bare_first) {
      bare_turn();
      write_turn();
    } else {
      write_turn();
      bare_turn();
    }
    if (err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    bare_ns.push_back(bare_time);
    write_ns.push_back(write_time);
  }
  state.counters["write_us"] = Median(write_ns) / 1000;
  state.counters["bare_us"] = Median(bare_ns) / 1000;
  state.counters["bare_over_write"] = Median(bare_ns) / Median(write_ns);
}

// Locks taken and released once per iteration on an otherwise idle file:
// the two kinds of whole-file lock an append could take, and the hold that
// Write's append takes.
enum class LockKind { kOfd, kFlock, kAppend };
template <LockKind kKind>
void BM_LockPair(benchmark::State& state) {
  ScratchDir dir;
  File target = OpenTarget(dir / "target");
  for (auto _ : state) {
    if constexpr (kKind == LockKind::kOfd) {
      SetLock(target.fd(), F_OFD_SETLKW, F_WRLCK);
      SetLock(target.fd(), F_OFD_SETLKW, F_UNLCK);
    } else if constexpr (kKind == LockKind::kFlock) {
      if (::flock(target.fd(), LOCK_EX) != 0 || ::flock(target.fd(), LOCK_UN) != 0) std::abort();
    } else {
      if (target.LockAppend()) std::abort();
      target.UnlockAppend();
    }
  }
}
void BM_LockPairOfd(benchmark::State& state) { BM_LockPair<LockKind::kOfd>(state); }
void BM_LockPairFlock(benchmark::State& state) { BM_LockPair<LockKind::kFlock>(state); }
void BM_LockPairAppend(benchmark::State& state) { BM_LockPair<LockKind::kAppend>(state); }

// The serialisation alone, which every Write repeats: the part of a small
// Write's cost that no system call accounts for.
void BM_WriteGob(benchmark::State& state) {
  for (auto _ : state) {
    auto result = v1::Torvel::WriteGob({});
    benchmark::DoNotOptimize(result);
  }
}

std::int64_t StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  }
  return -1;
}

// Peak resident memory of one Write beyond what the caller already holds
// (the budget: one buffered copy of the payload and a few MiB).
// Writing "5" to clear_refs resets the process's high-water mark, so the
// peak seen afterwards belongs to the Write alone.
void BM_PeakMemory(benchmark::State& state) {
  ScratchDir dir;
  File target = OpenTarget(dir / "target");
  const v1::Torvel torvel = v1::NewTorvel(target);
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  double extra_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (target.Truncate(0)) std::abort();
    auto data = std::make_unique<Buffer>(Payload(n));
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::int64_t before = StatusKiB("VmRSS:");
    state.ResumeTiming();
    if (auto err = torvel.Write({}, *data)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    state.PauseTiming();
    extra_mib = static_cast<double>(StatusKiB("VmHWM:") - before) / 1024.0;
    data.reset();
    state.ResumeTiming();
  }
  state.counters["payload_MiB"] = static_cast<double>(n) / (1 << 20);
  state.counters["extra_peak_MiB"] = extra_mib;
  Report(state);
}

BENCHMARK(BM_TorvelWrite)->Arg(kSmall)->Arg(kLarge)->UseRealTime();
BENCHMARK(BM_BareReadWrite)->Arg(kSmall)->Arg(kLarge)->UseRealTime();
BENCHMARK(BM_BareKernelCopy)->Arg(kSmall)->Arg(kLarge)->UseRealTime();
BENCHMARK(BM_WriteOverBare)->Arg(kSmall)->UseRealTime();
// Enough turns at 64 MiB for a median that holds still between runs.
BENCHMARK(BM_WriteOverBare)->Arg(kLarge)->Iterations(30)->UseRealTime();
BENCHMARK(BM_LockPairOfd);
BENCHMARK(BM_LockPairFlock);
BENCHMARK(BM_LockPairAppend);
BENCHMARK(BM_WriteGob);
BENCHMARK(BM_PeakMemory)->Arg(std::int64_t{256} << 20)->Iterations(3)->UseRealTime();

}  // namespace
