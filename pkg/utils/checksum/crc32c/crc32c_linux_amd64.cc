// CRC-32C with the SSE4.2 CRC32 instruction, three interleaved streams and
// a carry-less-multiply recombination; a bytewise routine for processors
// without those instructions.
//
// Layout of the work, after at most 7 single bytes that bring the position
// to an 8-byte boundary (so every later quadword load is aligned):
//   - full blocks of 3072 bytes while at least 3072 bytes remain;
//   - then, if r >= 200 bytes remain, one block of 24 * floor(r / 24) bytes;
//   - then the last r < 200 bytes in quadwords, a 32-, a 16- and an 8-bit
//     unit, by the bits of r.
// A block is three adjacent streams of n quadwords. The CRC32 instruction
// has a latency of several cycles but issues every cycle, so three
// independent chains keep it busy; below 200 bytes a block (n >= 8) would
// not repay its recombination.
//
// Only the functions marked KALVO_CRC_TARGET use instructions beyond the
// x86-64 baseline, so the dispatch and the bytewise routine run anywhere.
#include "pkg/utils/checksum/crc32c/crc32c_linux_amd64.h"

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#define KALVO_CRC_TARGET __attribute__((target("sse4.2,sse4.1,pclmul")))

namespace kalvo::crc32c {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;  // 0x1EDC6F41 reflected

constexpr std::size_t kFullBlockQuads = 128;
constexpr std::size_t kFullBlockBytes = 24 * kFullBlockQuads;  // 3072
constexpr std::size_t kMinBlockBytes = 200;

// The register times x, modulo the polynomial.
constexpr std::uint32_t MultiplyByX(std::uint32_t v) {
  return (v >> 1) ^ (kPolynomial & (0u - (v & 1u)));
}

// K1 of entry n is x^(64 * 2n - 33) and K2 is x^(64n - 33), so one walk up
// the powers x^(64m - 33), m = 1 .. 256, gives the whole table.
constexpr std::array<KPair, 128> MakeKTable() {
  std::array<std::uint32_t, 257> power{};
  std::uint32_t v = 0x80000000;  // x^0
  std::uint32_t exponent = 0;
  for (std::uint32_t m = 1; m <= 256; ++m) {
    for (; exponent < 64 * m - 33; ++exponent) v = MultiplyByX(v);
    power[m] = v;
  }
  std::array<KPair, 128> table{};
  for (std::size_t n = 1; n <= 128; ++n) table[n - 1] = {power[2 * n], power[n]};
  return table;
}

constexpr std::array<std::uint32_t, 256> MakeByteTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t v = b;
    for (int i = 0; i < 8; ++i) v = MultiplyByX(v);
    table[b] = v;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kByteTable = MakeByteTable();

// Unaligned-safe loads; at an aligned address each is one plain move.
inline std::uint64_t LoadU64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint32_t LoadU32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint16_t LoadU16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

KALVO_CRC_TARGET inline std::uint32_t Feed8(std::uint32_t crc, std::uint8_t v) {
  return _mm_crc32_u8(crc, v);
}
KALVO_CRC_TARGET inline std::uint32_t Feed16(std::uint32_t crc, std::uint16_t v) {
  return _mm_crc32_u16(crc, v);
}
KALVO_CRC_TARGET inline std::uint32_t Feed32(std::uint32_t crc, std::uint32_t v) {
  return _mm_crc32_u32(crc, v);
}
// The register is kept in 64 bits between quadword steps: the instruction
// clears the upper half, and no truncating move lands on the chain.
KALVO_CRC_TARGET inline std::uint64_t Feed64(std::uint64_t crc, std::uint64_t v) {
  return _mm_crc32_u64(crc, v);
}

// K1 and K2 zero-extended into the low and high halves of one vector.
KALVO_CRC_TARGET inline __m128i LoadKeys(const KPair& keys) {
  return _mm_cvtepu32_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&keys)));
}

// Carry-less products of a 32-bit register value with the low or the high key.
KALVO_CRC_TARGET inline __m128i ClmulLowKey(std::uint64_t v, __m128i keys) {
  return _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(v)), keys, 0x00);
}
KALVO_CRC_TARGET inline __m128i ClmulHighKey(std::uint64_t v, __m128i keys) {
  return _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(v)), keys, 0x10);
}

KALVO_CRC_TARGET inline std::uint64_t LowQuad(__m128i v) {
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(v));
}

template <std::size_t kCount>
KALVO_CRC_TARGET inline std::uint64_t FeedQuads(std::uint64_t crc, const std::uint8_t* p) {
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kCount; ++i) crc = Feed64(crc, LoadU64(p + 8 * i));
  return crc;
}

// The tail step for kBytes (8 to 128): when that bit of remaining is set,
// feeds kBytes / 8 quadwords. A step for a unit of kBelow bytes or more is
// left out, since remaining < kBelow cannot have its bit set.
template <std::size_t kBytes, std::size_t kBelow>
KALVO_CRC_TARGET inline void FeedQuadsIfSet(std::uint64_t& crc, const std::uint8_t*& p,
                                            std::size_t remaining) {
  if constexpr (kBytes < kBelow) {
    if (remaining & kBytes) {
      crc = FeedQuads<kBytes / 8>(crc, p);
      p += kBytes;
    }
  }
}

// The last remaining < kBelow bytes, kBelow at most 256, by the bits of
// remaining, highest first.
template <std::size_t kBelow>
KALVO_CRC_TARGET inline std::uint32_t FeedTail(std::uint64_t crc, const std::uint8_t* p,
                                               std::size_t remaining) {
  static_assert(kBelow <= 256);
  FeedQuadsIfSet<128, kBelow>(crc, p, remaining);
  FeedQuadsIfSet<64, kBelow>(crc, p, remaining);
  FeedQuadsIfSet<32, kBelow>(crc, p, remaining);
  FeedQuadsIfSet<16, kBelow>(crc, p, remaining);
  FeedQuadsIfSet<8, kBelow>(crc, p, remaining);
  auto crc32 = static_cast<std::uint32_t>(crc);
  if (remaining & 4) {
    crc32 = Feed32(crc32, LoadU32(p));
    p += 4;
  }
  if (remaining & 2) {
    crc32 = Feed16(crc32, LoadU16(p));
    p += 2;
  }
  if (remaining & 1) crc32 = Feed8(crc32, *p);
  return crc32;
}

// One block of three streams of n quadwords starting at p, n from 8 to 128.
// Streams 1 and 2 start from 0, so the register after stream 0 must be
// carried across 16n bytes (K1) and the one after stream 1 across 8n bytes
// (K2). The last quadword of stream 2 is not fed: the carried values are
// XORed into it and fed once, which is the 32-bit step the keys' exponents
// leave out; the other bit they leave out undoes the product's shift by one
// in the reflected bit order.
KALVO_CRC_TARGET inline std::uint64_t Recombine(std::uint64_t s0, std::uint64_t s1, std::uint64_t s2,
                                                std::uint64_t stream2_last, std::size_t n) {
  const __m128i keys = LoadKeys(K_table[n - 1]);
  const std::uint64_t carried = LowQuad(_mm_xor_si128(ClmulLowKey(s0, keys), ClmulHighKey(s1, keys)));
  return Feed64(s2, carried ^ stream2_last);
}

// On a long buffer a full block also prefetches, a line per 64 bytes of
// each stream, the bytes kPrefetchBlocks full blocks ahead. The streams
// interleave within each 4 KiB page, an order the processor's stream
// prefetcher does not follow; the distance is measured, and nearer leaves
// the loads waiting on memory. The caller ensures those bytes lie inside
// the buffer.
constexpr std::size_t kPrefetchBlocks = 8;
constexpr std::size_t kPrefetchBytes = kPrefetchBlocks * kFullBlockBytes;

KALVO_CRC_TARGET inline void PrefetchLine(const std::uint8_t* p) {
  _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
}

template <bool kPrefetch = false>
KALVO_CRC_TARGET inline std::uint64_t FeedBlock(std::uint64_t crc, const std::uint8_t* p,
                                                std::size_t n) {
  const std::uint8_t* const stream1 = p + 8 * n;
  const std::uint8_t* const stream2 = p + 16 * n;
  std::uint64_t s0 = crc, s1 = 0, s2 = 0;
  const std::size_t last = 8 * (n - 1);
#pragma GCC unroll 8
  for (std::size_t i = 0; i < last; i += 8) {
    if (kPrefetch && i % 64 == 0) {
      const std::uint8_t* const ahead = p + kPrefetchBytes + 3 * i;
      PrefetchLine(ahead);
      PrefetchLine(ahead + 64);
      PrefetchLine(ahead + 128);
    }
    s0 = Feed64(s0, LoadU64(p + i));
    s1 = Feed64(s1, LoadU64(stream1 + i));
    s2 = Feed64(s2, LoadU64(stream2 + i));
  }
  s0 = Feed64(s0, LoadU64(p + last));
  s1 = Feed64(s1, LoadU64(stream1 + last));
  return Recombine(s0, s1, s2, LoadU64(stream2 + last), n);
}

// count full blocks from p. Out of line, so that shorter buffers skip the
// register saves of its unrolled body.
__attribute__((noinline)) KALVO_CRC_TARGET std::uint64_t FeedFullBlocks(
    std::uint64_t crc, const std::uint8_t* p, std::size_t count) {
  // Prefetching stops where it would reach past the last block.
  for (; count > kPrefetchBlocks; --count, p += kFullBlockBytes) crc = FeedBlock<true>(crc, p, kFullBlockQuads);
  for (; count > 0; --count, p += kFullBlockBytes) crc = FeedBlock(crc, p, kFullBlockQuads);
  return crc;
}

// The processor's CPUID leaf 1 bits, read once.
bool ReadCpuFeatures() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kNeeded = bit_SSE4_2 | bit_SSE4_1 | bit_PCLMUL;
  return (ecx & kNeeded) == kNeeded;
}

}  // namespace

constinit const std::array<KPair, 128> K_table = MakeKTable();
static_assert(sizeof(K_table) == 1024, "K_table is 128 pairs of 32-bit values");

namespace {

using Routine = std::uint32_t (*)(const std::uint8_t*, std::int32_t, std::uint32_t);

// The first call looks at the processor and replaces itself with the
// routine it picks, so later calls cost one indirect jump. Threads racing
// through the first call all store the same pointer.
std::uint32_t SelectRoutine(const std::uint8_t* buffer, std::int32_t len, std::uint32_t crc_init);
constinit std::atomic<Routine> selected_routine{SelectRoutine};

std::uint32_t SelectRoutine(const std::uint8_t* buffer, std::int32_t len, std::uint32_t crc_init) {
  const Routine routine = CpuHasCrc32cInstructions() ? crc32c_pcl_sse42 : crc32c_bytewise;
  selected_routine.store(routine, std::memory_order_relaxed);
  return routine(buffer, len, crc_init);
}

}  // namespace

bool CpuHasCrc32cInstructions() {
  static const bool has = ReadCpuFeatures();
  return has;
}

KALVO_CRC_TARGET std::uint32_t crc32c_pcl_sse42(const std::uint8_t* buffer, std::int32_t len,
                                                std::uint32_t crc_init) {
  const std::uint8_t* p = buffer;
  std::size_t remaining = static_cast<std::uint32_t>(len);
  std::uint32_t crc = crc_init;

  const std::size_t misalignment = (0 - reinterpret_cast<std::uintptr_t>(p)) & 7;
  if (misalignment != 0) {
    // Fewer than 8 bytes never reach a boundary worth aligning to.
    if (remaining < 8) return FeedTail<8>(crc, p, remaining);
    // The quadword at p lies inside the buffer because remaining >= 8.
    std::uint64_t head = LoadU64(p);
    for (std::size_t i = 0; i < misalignment; ++i, head >>= 8) {
      crc = Feed8(crc, static_cast<std::uint8_t>(head));
    }
    p += misalignment;
    remaining -= misalignment;
  }
  if (remaining < kMinBlockBytes) return FeedTail<kMinBlockBytes>(crc, p, remaining);

  if (remaining >= kFullBlockBytes) {
    const std::size_t blocks = remaining / kFullBlockBytes;
    crc = static_cast<std::uint32_t>(FeedFullBlocks(crc, p, blocks));
    p += blocks * kFullBlockBytes;
    remaining -= blocks * kFullBlockBytes;
    if (remaining < kMinBlockBytes) return FeedTail<kMinBlockBytes>(crc, p, remaining);
  }
  // floor(remaining / 24) for every remaining count from 200 to 3071.
  const std::size_t n = (remaining * 2731) >> 16;
  const std::uint64_t after_block = FeedBlock(crc, p, n);
  return FeedTail<24>(after_block, p + 24 * n, remaining - 24 * n);
}

std::uint32_t crc32c_bytewise(const std::uint8_t* buffer, std::int32_t len,
                              std::uint32_t crc_init) {
  const std::size_t count = static_cast<std::uint32_t>(len);
  std::uint32_t crc = crc_init;
  for (std::size_t i = 0; i < count; ++i) crc = (crc >> 8) ^ kByteTable[(crc ^ buffer[i]) & 0xFF];
  return crc;
}

std::uint32_t crc32c_pcl(const std::uint8_t* buffer, std::int32_t len, std::uint32_t crc_init) {
  return selected_routine.load(std::memory_order_relaxed)(buffer, len, crc_init);
}

}  // namespace kalvo::crc32c
