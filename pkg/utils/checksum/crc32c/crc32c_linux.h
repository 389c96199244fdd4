// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) starting from 0 with
// no final inversion. This variant is part of the container format: do not
// swap it for the common form that starts from 0xFFFFFFFF and inverts.
#ifndef KALVO_PKG_UTILS_CHECKSUM_CRC32C_CRC32C_LINUX_H_
#define KALVO_PKG_UTILS_CHECKSUM_CRC32C_CRC32C_LINUX_H_

#include <cstdint>
#include <span>
#include <utility>

#include "pkg/platform/error.h"

namespace kalvo::crc32c {

// The checksum of every byte of buffer, from 0 with no final inversion, at
// any length, 4 GiB and more included. An empty buffer gives 0 and the error
// "Invalid input" without its address being touched (a null data() is fine).
// buffer is read during the call only. Thread-safe; allocates only the
// refusal's error.
std::pair<std::uint32_t, platform::Error> Crc32c(std::span<const std::uint8_t> buffer);

}  // namespace kalvo::crc32c

#endif  // KALVO_PKG_UTILS_CHECKSUM_CRC32C_CRC32C_LINUX_H_
