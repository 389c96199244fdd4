#include "pkg/utils/checksum/crc32c/crc32c_linux.h"

#include <cstddef>
#include <limits>

#include "pkg/utils/checksum/crc32c/crc32c_linux_amd64.h"

namespace kalvo::crc32c::internal {

namespace {

// crc32c_pcl counts in 32 bits. A larger buffer goes through in pieces of
// this size, each continuing the register, so its checksum still covers
// every byte; a multiple of 8 keeps every piece on the first one's alignment.
constexpr std::size_t kPieceBytes = std::size_t{1} << 30;

// The 32 bits of a count below 4 GiB, as crc32c_pcl takes them.
std::int32_t Count32(std::size_t count) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count));
}

[[gnu::noinline, gnu::cold]] platform::Error InvalidInput() {
  return platform::Error("Invalid input");
}

}  // namespace

std::pair<std::uint32_t, platform::Error> Crc32cOutsideRoutineRange(
    std::span<const std::uint8_t> buffer) {
  if (buffer.empty()) return {0, InvalidInput()};
  const std::uint8_t* p = buffer.data();
  std::size_t remaining = buffer.size();
  std::uint32_t crc = 0;
  while (remaining > std::numeric_limits<std::uint32_t>::max()) {
    crc = crc32c_pcl(p, Count32(kPieceBytes), crc);
    p += kPieceBytes;
    remaining -= kPieceBytes;
  }
  return {crc32c_pcl(p, Count32(remaining), crc), platform::Error()};
}

}  // namespace kalvo::crc32c::internal
