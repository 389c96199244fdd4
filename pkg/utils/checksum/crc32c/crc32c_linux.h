// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) starting from 0 with
// no final inversion. This variant is part of the container format: do not
// swap it for the common form that starts from 0xFFFFFFFF and inverts.
#ifndef KALVO_PKG_UTILS_CHECKSUM_CRC32C_CRC32C_LINUX_H_
#define KALVO_PKG_UTILS_CHECKSUM_CRC32C_CRC32C_LINUX_H_

#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "pkg/platform/error.h"
#include "pkg/utils/checksum/crc32c/crc32c_linux_amd64.h"

namespace kalvo::crc32c {

namespace internal {

// Crc32c of an empty buffer (the refusal) or of one of 4 GiB or more (in
// pieces the routine can count). Out of line: the error's allocation and the
// piece loop would otherwise weigh on every inlined call.
std::pair<std::uint32_t, platform::Error> Crc32cOutsideRoutineRange(
    std::span<const std::uint8_t> buffer);

}  // namespace internal

// The checksum of every byte of buffer, from 0 with no final inversion, at
// any length, 4 GiB and more included. An empty buffer gives 0 and the error
// "Invalid input" without its address being touched (a null data() is fine).
// buffer is read during the call only. Thread-safe; allocates only the
// refusal's error.
//
// Inline, so that the common call is the routine's call alone: once inlined
// the pair lives in registers and its empty Error costs nothing, where an
// out-of-line call would return the pair through memory and destroy it.
inline std::pair<std::uint32_t, platform::Error> Crc32c(std::span<const std::uint8_t> buffer) {
  if (buffer.empty() || buffer.size() > std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
    return internal::Crc32cOutsideRoutineRange(buffer);
  }
  // The routine takes the 32 bits of the count in a signed integer.
  const auto count = static_cast<std::int32_t>(static_cast<std::uint32_t>(buffer.size()));
  return {crc32c_pcl(buffer.data(), count, 0), platform::Error()};
}

}  // namespace kalvo::crc32c

#endif  // KALVO_PKG_UTILS_CHECKSUM_CRC32C_CRC32C_LINUX_H_
