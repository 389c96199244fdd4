// Torvel::Write side by side with the bare system calls its design needs.
//
//   TorvelWrite/N      Write of an all-zero header and an N-byte payload
//                      onto a file, through a staging file in TMPDIR.
//   BareReadWrite/N    the same container bytes, precomputed, through the
//   BareKernelCopy/N   same calls: exclusive create of the staging file, the
//                      four section writes, seek of the target to its end,
//                      rewind, the copy (read/write through 64 KiB, or
//                      copy_file_range), unlink, close.
//   WriteGob           the header serialisation alone.
//   PeakMemory         the resident memory that one Write of a 256 MiB
//                      payload adds on top of the caller's payload.
//
// Small payloads give containers per second (items_per_second), large ones
// bytes per second. Payloads of 1 MiB and more start each iteration on an
// empty target, truncated outside the timing, so that every run sees the
// same file sizes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/platform/file.h"
#include "pkg/platform/io.h"
#include "pkg/platform/temp_file.h"
#include "pkg/storage/torvel/v1/torvel.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = kalvo::torvel::v1;
using kalvo::platform::Buffer;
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
  v1::TorvelFormat f = v1::TorvelFormatTemplate;
  f.BlockStart = v1::MagicKVLO;
  f.GobHeaderLen = static_cast<std::uint32_t>(gob.Len());
  f.GobHeader = gob.Bytes();
  f.BlockData = v1::MagicDATA;
  f.BlockEnd = v1::MagicOLVK;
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

template <bool kKernelCopy>
void BM_Bare(benchmark::State& state) {
  ScratchDir dir;
  File target = OpenTarget(dir / "target");
  const Sections s = BuildSections(static_cast<std::size_t>(state.range(0)));
  const std::string staging_dir = kalvo::platform::TempDir();
  auto scratch = std::make_unique<std::uint8_t[]>(kalvo::platform::file_copy::kScratchSize);
  std::uint32_t counter = static_cast<std::uint32_t>(::getpid()) * 7919u;
  char name[4096];
  for (auto _ : state) {
    if (state.range(0) >= kResetEachIteration) ResetTarget(state, target);
    std::snprintf(name, sizeof name, "%s/kalvo-staging%09u", staging_dir.c_str(),
                  (counter = counter * 1664525u + 1013904223u) % 1000000000u);
    int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    MustWrite(fd, s.preamble.data(), s.preamble.size());
    MustWrite(fd, s.payload.data(), s.payload.size());
    MustWrite(fd, s.footer.data(), 4);
    MustWrite(fd, s.footer.data() + 4, 12);
    if (::lseek(target.fd(), 0, SEEK_END) < 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
    if constexpr (kKernelCopy) {
      while (::copy_file_range(fd, nullptr, target.fd(), nullptr, std::size_t{1} << 30, 0) > 0) {
      }
    } else {
      ssize_t n;
      while ((n = ::read(fd, scratch.get(), kalvo::platform::file_copy::kScratchSize)) > 0) {
        MustWrite(target.fd(), scratch.get(), static_cast<std::size_t>(n));
      }
    }
    ::unlink(name);
    ::close(fd);
  }
  Report(state);
}

void BM_BareReadWrite(benchmark::State& state) { BM_Bare<false>(state); }
void BM_BareKernelCopy(benchmark::State& state) { BM_Bare<true>(state); }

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
BENCHMARK(BM_WriteGob);
BENCHMARK(BM_PeakMemory)->Arg(std::int64_t{256} << 20)->Iterations(3)->UseRealTime();

}  // namespace
