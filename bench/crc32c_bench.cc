// CRC-32C throughput, side by side at each size:
//   Crc32c         this library's entry;
//   Crc32cPcl      its routine crc32c_pcl, without the entry's refusal check
//                  and the (checksum, error) pair it returns;
//   IsalIscsi      ISA-L's dispatching crc32_iscsi, what a user would pick
//                  instead;
//   IsalIscsi01    ISA-L's crc32_iscsi_01, the routine of the same
//                  three-stream scheme;
//   ThreeChains    three independent chains of 64-bit CRC32 instructions
//                  over the buffer's thirds, with no recombination and no
//                  tail: the bound of a three-stream scheme. Its value is
//                  not a checksum.
// ISA-L's iSCSI routines neither invert at the start nor at the end, so
// with an initial value of 0 they compute the same checksum as Crc32c; each
// benchmark checks that on its buffer before timing.
#include <immintrin.h>
#include <isa-l/crc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>

#include <benchmark/benchmark.h>

#include "pkg/utils/checksum/crc32c/crc32c_linux.h"
#include "pkg/utils/checksum/crc32c/crc32c_linux_amd64.h"

// libisal exports its SSE4.2 routine but its header declares only the
// dispatcher and the base routine; this is the dispatcher's signature.
extern "C" unsigned int crc32_iscsi_01(unsigned char* buffer, int len, unsigned int init_crc);

namespace {

constexpr std::size_t kMaxSize = std::size_t{64} << 20;

// One 64-byte-aligned buffer of random bytes shared by every benchmark.
std::span<std::uint8_t> Buffer(std::size_t size) {
  static const auto storage = [] {
    std::unique_ptr<std::uint8_t[], decltype(&std::free)> p(
        static_cast<std::uint8_t*>(std::aligned_alloc(64, kMaxSize)), &std::free);
    std::mt19937_64 gen(42);
    for (std::size_t i = 0; i < kMaxSize; i += 8) {
      const std::uint64_t v = gen();
      std::memcpy(p.get() + i, &v, 8);
    }
    return p;
  }();
  return {storage.get(), size};
}

std::uint32_t LibraryCrc(std::span<const std::uint8_t> b) { return kalvo::crc32c::Crc32c(b).first; }

std::uint32_t LibraryRoutine(std::span<const std::uint8_t> b) {
  return kalvo::crc32c::crc32c_pcl(b.data(), static_cast<std::int32_t>(b.size()), 0);
}

std::uint32_t IsalIscsi(std::span<std::uint8_t> b) {
  return crc32_iscsi(b.data(), static_cast<int>(b.size()), 0);
}

std::uint32_t IsalIscsi01(std::span<std::uint8_t> b) {
  return crc32_iscsi_01(b.data(), static_cast<int>(b.size()), 0);
}

// The loop is unrolled and the function aligned so that the bound does not
// move with where the linker happens to place a short loop: a loop that
// straddles a 64-byte line takes two instruction fetches a turn instead of
// one, and that, not the CRC instruction, would then set its pace.
__attribute__((target("sse4.2"), aligned(64))) std::uint64_t ThreeChains(
    std::span<const std::uint8_t> b) {
  const std::size_t n = b.size() / 24;
  const std::uint8_t* const p0 = b.data();
  const std::uint8_t* const p1 = p0 + 8 * n;
  const std::uint8_t* const p2 = p0 + 16 * n;
  std::uint64_t c0 = 0, c1 = 0, c2 = 0;
  const auto step = [&](std::size_t i) __attribute__((target("sse4.2"))) {
    std::uint64_t q0, q1, q2;
    std::memcpy(&q0, p0 + i, 8);
    std::memcpy(&q1, p1 + i, 8);
    std::memcpy(&q2, p2 + i, 8);
    c0 = _mm_crc32_u64(c0, q0);
    c1 = _mm_crc32_u64(c1, q1);
    c2 = _mm_crc32_u64(c2, q2);
  };
  std::size_t i = 0;
  for (; i + 64 <= 8 * n; i += 64) {
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 64; k += 8) step(i + k);
  }
  for (; i < 8 * n; i += 8) step(i);
  return c0 ^ c1 ^ c2;
}

// Skips the benchmark unless the checksum routines agree on the buffer.
bool Agree(benchmark::State& state, std::span<std::uint8_t> b) {
  const std::uint32_t want = LibraryCrc(b);
  if (LibraryRoutine(b) != want || IsalIscsi(b) != want || IsalIscsi01(b) != want) {
    state.SkipWithError("the routines disagree on the checksum");
    return false;
  }
  return true;
}

// The contender is a template argument, so each timing loop calls it
// directly and inlines what a caller would inline (all of Crc32c's checks
// and its dispatch), rather than every contender paying the same indirect
// call through a function pointer.
template <auto kFn>
void Run(benchmark::State& state) {
  const auto b = Buffer(static_cast<std::size_t>(state.range(0)));
  if (!Agree(state, b)) return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.data());
    benchmark::DoNotOptimize(kFn(b));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Registered size by size, so the contenders of one size stand together.
const bool kRegistered = [] {
  for (std::int64_t size : {12, 240, 4 << 10, 64 << 10, 1 << 20, 64 << 20}) {
    benchmark::RegisterBenchmark("Crc32c", Run<LibraryCrc>)->Arg(size);
    benchmark::RegisterBenchmark("Crc32cPcl", Run<LibraryRoutine>)->Arg(size);
    benchmark::RegisterBenchmark("IsalIscsi", Run<IsalIscsi>)->Arg(size);
    benchmark::RegisterBenchmark("IsalIscsi01", Run<IsalIscsi01>)->Arg(size);
    benchmark::RegisterBenchmark("ThreeChains", Run<ThreeChains>)->Arg(size);
  }
  return true;
}();

}  // namespace
