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

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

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

// The end of a block of three streams of n quadwords, n from 8 to 128, with
// keys holding entry n of K_table. Streams 1 and 2 start from 0, so the
// register after stream 0 must be carried across 16n bytes (K1) and the one
// after stream 1 across 8n bytes (K2). The last quadword of stream 2 is not
// fed: the carried values are XORed into it and fed once, which is the
// 32-bit step the keys' exponents leave out; the other bit they leave out
// undoes the product's shift by one in the reflected bit order.
KALVO_CRC_TARGET inline std::uint64_t Recombine(std::uint64_t s0, std::uint64_t s1,
                                                std::uint64_t s2, std::uint64_t stream2_last,
                                                __m128i keys) {
  const std::uint64_t carried =
      LowQuad(_mm_xor_si128(ClmulLowKey(s0, keys), ClmulHighKey(s1, keys)));
  return Feed64(s2, carried ^ stream2_last);
}

// The streams of successive blocks interleave within each 4 KiB page, an
// order the processor's prefetchers do not follow from memory (without
// prefetching, each stream would wait for memory at every new line), so a full
// block prefetches the bytes of the block kNearBlocks ahead and of the one
// kFarBlocks ahead, a line per 64 bytes of the buffer. Far starts the fetch
// from memory in time; near makes sure the lines are at hand when the block
// starts, should they have been evicted since. Farther buys nothing: the
// fills in flight, not the distance, bound the rate from memory, and much
// farther ahead the prefetched lines crowd the current ones out of L1, which
// slows a buffer that fits in L2.
constexpr std::size_t kNearBlocks = 1;
constexpr std::size_t kFarBlocks = 4;

// Always inline: left as a call, GCC finds the function free of effects
// and deletes the calls.
[[gnu::always_inline]] KALVO_CRC_TARGET inline void PrefetchLine(const std::uint8_t* p) {
  _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
}

// A full block's steps go in 16 groups of 8, each a line of every stream
// plus a prefetch of 192 bytes (3 lines) of each block ahead, so the 16
// groups cover both blocks. A group is unrolled (every address a constant
// offset from one register, no test between steps) and the groups are a
// loop. Unrolled all the way, each load instruction would run once per block
// and step 3 KiB; in the loop each steps 64 bytes, a stride the processor's
// own prefetcher follows. From L1 and L2 the CRC instruction bounds both
// forms alike; from farther out that prefetcher is what keeps the loop fed.
constexpr std::size_t kGroupQuads = 8;
constexpr std::size_t kGroups = kFullBlockQuads / kGroupQuads;
constexpr std::size_t kGroupPrefetchBytes = kFullBlockBytes / kGroups;  // 192

template <std::size_t... kSteps>
[[gnu::always_inline]] KALVO_CRC_TARGET inline void FeedGroup(std::uint64_t& s0, std::uint64_t& s1,
                                                              std::uint64_t& s2,
                                                              const std::uint8_t* q,
                                                              std::index_sequence<kSteps...>) {
  ((s0 = Feed64(s0, LoadU64(q + 8 * kSteps)),
    s1 = Feed64(s1, LoadU64(q + 8 * kFullBlockQuads + 8 * kSteps)),
    s2 = Feed64(s2, LoadU64(q + 16 * kFullBlockQuads + 8 * kSteps))),
   ...);
}

[[gnu::always_inline]] KALVO_CRC_TARGET inline void PrefetchGroup(const std::uint8_t* near,
                                                                  const std::uint8_t* far) {
  PrefetchLine(far);
  PrefetchLine(far + 64);
  PrefetchLine(far + 128);
  PrefetchLine(near);
  PrefetchLine(near + 64);
  PrefetchLine(near + 128);
}

// One full block at p; with kPrefetch, near and far are the blocks to
// prefetch.
template <bool kPrefetch>
[[gnu::always_inline]] KALVO_CRC_TARGET inline std::uint64_t FeedFullBlock(std::uint64_t crc,
                                                                           const std::uint8_t* p,
                                                                           const std::uint8_t* near,
                                                                           const std::uint8_t* far,
                                                                           __m128i keys) {
  std::uint64_t s0 = crc, s1 = 0, s2 = 0;
#pragma GCC unroll 1
  for (std::size_t g = 0; g < kGroups - 1; ++g) {
    if constexpr (kPrefetch)
      PrefetchGroup(near + kGroupPrefetchBytes * g, far + kGroupPrefetchBytes * g);
    FeedGroup(s0, s1, s2, p + 8 * kGroupQuads * g, std::make_index_sequence<kGroupQuads>());
  }
  // The last group stops a step short: the block's last step belongs to
  // the recombination.
  constexpr std::size_t kLastGroup = kGroups - 1;
  if constexpr (kPrefetch) {
    PrefetchGroup(near + kGroupPrefetchBytes * kLastGroup, far + kGroupPrefetchBytes * kLastGroup);
  }
  FeedGroup(s0, s1, s2, p + 8 * kGroupQuads * kLastGroup,
            std::make_index_sequence<kGroupQuads - 1>());
  constexpr std::size_t kLast = 8 * (kFullBlockQuads - 1);
  s0 = Feed64(s0, LoadU64(p + kLast));
  s1 = Feed64(s1, LoadU64(p + 8 * kFullBlockQuads + kLast));
  return Recombine(s0, s1, s2, LoadU64(p + 16 * kFullBlockQuads + kLast), keys);
}

// count >= 1 full blocks from p. The prefetched blocks are held to the last
// full block, so no prefetch reaches past the buffer; the last block itself,
// with nothing ahead, prefetches nothing (prefetching its own lines would
// only slow a lone block).
KALVO_CRC_TARGET inline std::uint64_t FeedFullBlocks(std::uint64_t crc, const std::uint8_t* p,
                                                     std::size_t count) {
  const __m128i keys = LoadKeys(K_table[kFullBlockQuads - 1]);
  for (; count > 1; --count, p += kFullBlockBytes) {
    // Held in blocks, not pointers: a pointer past the buffer's end is not
    // even formed.
    const std::size_t after = count - 1;
    const std::uint8_t* const near = p + std::min(kNearBlocks, after) * kFullBlockBytes;
    const std::uint8_t* const far = p + std::min(kFarBlocks, after) * kFullBlockBytes;
    crc = FeedFullBlock<true>(crc, p, near, far, keys);
  }
  return FeedFullBlock<false>(crc, p, p, p, keys);
}

// The last remaining bytes from the 8-byte-aligned p, 200 <= remaining <
// 3072: one block of n = floor(remaining / 24) quadwords per stream (8 to
// 127), then the tail below 24 bytes. The steps are a loop unrolled 8 deep
// (the compiler runs the (n - 1) mod 8 steps left over first); a fully
// unrolled sequence entered through a jump table would be larger, and the
// CRC instruction, not the loop's own instructions, bounds either form.
KALVO_CRC_TARGET inline std::uint32_t FeedLastBlock(std::uint32_t crc, const std::uint8_t* p,
                                                    std::size_t remaining) {
  // floor(remaining / 24) for every remaining count from 200 to 3071.
  const std::size_t n = (remaining * 2731) >> 16;
  const std::uint8_t* const stream1 = p + 8 * n;
  const std::uint8_t* const stream2 = p + 16 * n;
  std::uint64_t s0 = crc, s1 = 0, s2 = 0;
  const std::size_t last = 8 * (n - 1);
#pragma GCC unroll 8
  for (std::size_t i = 0; i < last; i += 8) {
    s0 = Feed64(s0, LoadU64(p + i));
    s1 = Feed64(s1, LoadU64(stream1 + i));
    s2 = Feed64(s2, LoadU64(stream2 + i));
  }
  s0 = Feed64(s0, LoadU64(p + last));
  s1 = Feed64(s1, LoadU64(stream1 + last));
  const std::uint64_t after_block =
      Recombine(s0, s1, s2, LoadU64(stream2 + last), LoadKeys(K_table[n - 1]));
  return FeedTail<24>(after_block, p + 24 * n, remaining - 24 * n);
}

// FeedLastBlock after full blocks, as a function of its own reached by a
// tail jump: after at least 3 KiB the jump is nothing, and a second inlined
// copy would only make the code around the full blocks larger. Buffers with
// no full block keep the copy inlined into crc32c_pcl_sse42: they are short,
// so a call would be a real share of their time.
[[gnu::noinline]] KALVO_CRC_TARGET std::uint32_t FeedLastBlockAfterFullBlocks(
    std::uint32_t crc, const std::uint8_t* p, std::size_t remaining) {
  return FeedLastBlock(crc, p, remaining);
}

// remaining >= 3072 bytes from the 8-byte-aligned p: the full blocks, then
// the rest. Out of line (reached by a tail jump), so that shorter buffers
// save none of the registers the full blocks need.
[[gnu::noinline]] KALVO_CRC_TARGET std::uint32_t FeedFullBlocksAndRest(std::uint32_t crc,
                                                                       const std::uint8_t* p,
                                                                       std::size_t remaining) {
  const std::size_t blocks = remaining / kFullBlockBytes;
  crc = static_cast<std::uint32_t>(FeedFullBlocks(crc, p, blocks));
  p += blocks * kFullBlockBytes;
  remaining -= blocks * kFullBlockBytes;
  if (remaining < kMinBlockBytes) return FeedTail<kMinBlockBytes>(crc, p, remaining);
  return FeedLastBlockAfterFullBlocks(crc, p, remaining);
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
  if (remaining < kFullBlockBytes) return FeedLastBlock(crc, p, remaining);
  return FeedFullBlocksAndRest(crc, p, remaining);
}

std::uint32_t crc32c_bytewise(const std::uint8_t* buffer, std::int32_t len,
                              std::uint32_t crc_init) {
  const std::size_t count = static_cast<std::uint32_t>(len);
  std::uint32_t crc = crc_init;
  for (std::size_t i = 0; i < count; ++i) crc = (crc >> 8) ^ kByteTable[(crc ^ buffer[i]) & 0xFF];
  return crc;
}

namespace internal {

constinit std::atomic<std::uint8_t> routine_choice{kUnchosen};

std::uint32_t crc32c_pcl_other(const std::uint8_t* buffer, std::int32_t len,
                               std::uint32_t crc_init) {
  std::uint8_t choice = routine_choice.load(std::memory_order_relaxed);
  if (choice == kUnchosen) {
    choice = CpuHasCrc32cInstructions() ? kSse42 : kBytewise;
    routine_choice.store(choice, std::memory_order_relaxed);
  }
  return choice == kSse42 ? crc32c_pcl_sse42(buffer, len, crc_init)
                          : crc32c_bytewise(buffer, len, crc_init);
}

}  // namespace internal

}  // namespace kalvo::crc32c
