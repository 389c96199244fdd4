// Placeholder: a bytewise CRC-32C until the block routine lands.
#include "pkg/utils/checksum/crc32c/crc32c_linux.h"

namespace kalvo::crc32c {

std::pair<std::uint32_t, platform::Error> Crc32c(std::span<const std::uint8_t> buffer) {
  if (buffer.empty()) return {0, platform::Error("Invalid input")};
  std::uint32_t crc = 0;
  for (std::uint8_t b : buffer) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return {crc, platform::Error()};
}

}  // namespace kalvo::crc32c
