#include "pkg/utils/checksum/crc32c/crc32c_linux.h"

#include <cstddef>
#include <limits>

#include "pkg/utils/checksum/crc32c/crc32c_linux_amd64.h"

namespace kalvo::crc32c {

namespace {

// crc32c_pcl counts in 32 bits. A larger buffer goes through in pieces of
// this size, each continuing the register, so its checksum still covers
// every byte; a multiple of 8 keeps every piece on the first one's alignment.
constexpr std::size_t kPieceBytes = std::size_t{1} << 30;

}  // namespace

std::pair<std::uint32_t, platform::Error> Crc32c(std::span<const std::uint8_t> buffer) {
  if (buffer.empty()) return {0, platform::Error("Invalid input")};
  const std::uint8_t* p = buffer.data();
  std::size_t remaining = buffer.size();
  std::uint32_t crc = 0;
  while (remaining > std::numeric_limits<std::uint32_t>::max()) {
    crc = crc32c_pcl(p, static_cast<std::int32_t>(kPieceBytes), crc);
    p += kPieceBytes;
    remaining -= kPieceBytes;
  }
  // The 32 bits of the count, as the routine takes them.
  const auto count = static_cast<std::int32_t>(static_cast<std::uint32_t>(remaining));
  return {crc32c_pcl(p, count, crc), platform::Error()};
}

}  // namespace kalvo::crc32c
