// The CRC-32C routine behind Crc32c.
//
// Every routine here feeds bytes into a CRC-32C register (reflected
// polynomial 0x82F63B78) in address order and returns the register after the
// last byte, with no inversion at either end. So calls chain: the result over
// the bytes A, passed as crc_init over the bytes B that follow them, is the
// result over A followed by B.
//
// len is a signed 32-bit integer whose 32 bits are taken as an unsigned byte
// count, 0 to 4 294 967 295; with len 0 the result is crc_init. buffer may
// have any alignment and may be null when len is 0. The routines read exactly
// the bytes [buffer, buffer + count), write no memory, keep no state, and are
// safe to call from any number of threads at once.
#ifndef KALVO_PKG_UTILS_CHECKSUM_CRC32C_CRC32C_LINUX_AMD64_H_
#define KALVO_PKG_UTILS_CHECKSUM_CRC32C_CRC32C_LINUX_AMD64_H_

#include <array>
#include <atomic>
#include <cstdint>

namespace kalvo::crc32c {

// True when the processor has every instruction crc32c_pcl_sse42 uses.
bool CpuHasCrc32cInstructions();

// Three streams of equal length worked side by side with the CRC32
// instruction and recombined by carry-less multiplication. Call it only
// when CpuHasCrc32cInstructions() is true.
std::uint32_t crc32c_pcl_sse42(const std::uint8_t* buffer, std::int32_t len,
                               std::uint32_t crc_init);

// One byte at a time, on any x86-64 processor; the same values.
std::uint32_t crc32c_bytewise(const std::uint8_t* buffer, std::int32_t len, std::uint32_t crc_init);

namespace internal {

// Which routine crc32c_pcl runs. It starts as kUnchosen, so nothing runs at
// start-up and a call from another static initialiser is still served; the
// first call looks at the processor and stores the choice. Threads racing
// through that first call all store the same value, so relaxed order is
// enough: the value publishes nothing else.
enum RoutineChoice : std::uint8_t { kUnchosen, kSse42, kBytewise };
extern constinit std::atomic<std::uint8_t> routine_choice;

// Every call that does not go straight to crc32c_pcl_sse42: it makes the
// choice if none is made yet and runs the chosen routine.
std::uint32_t crc32c_pcl_other(const std::uint8_t* buffer, std::int32_t len,
                               std::uint32_t crc_init);

}  // namespace internal

// The checksum routine: crc32c_pcl_sse42 on a processor with SSE4.2, SSE4.1
// and PCLMULQDQ, crc32c_bytewise elsewhere. The processor is checked once.
// Inline, so that a call costs one byte compare and a direct call (no
// indirect jump, no extra call level) on the processors that matter.
inline std::uint32_t crc32c_pcl(const std::uint8_t* buffer, std::int32_t len,
                                std::uint32_t crc_init) {
  if (internal::routine_choice.load(std::memory_order_relaxed) == internal::kSse42) [[likely]] {
    return crc32c_pcl_sse42(buffer, len, crc_init);
  }
  return internal::crc32c_pcl_other(buffer, len, crc_init);
}

// The constants that recombine a block of three streams of n quadwords:
// K1 = x^(128n-33) and K2 = x^(64n-33) modulo the CRC-32C polynomial, in
// the register's bit order (coefficient of x^k at bit 31-k). Entry n is
// K_table[n - 1], stored K1 then K2, little-endian.
struct KPair {
  std::uint32_t K1;
  std::uint32_t K2;
};
extern const std::array<KPair, 128> K_table;

}  // namespace kalvo::crc32c

#endif  // KALVO_PKG_UTILS_CHECKSUM_CRC32C_CRC32C_LINUX_AMD64_H_
