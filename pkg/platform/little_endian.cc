#include "pkg/platform/little_endian.h"

#include <cstddef>

namespace kalvo::platform {

namespace {

// Encodes the low `width` bytes of v, least significant first, and hands
// them to w in one write.
template <std::size_t width>
Error PutFixed(Writer& w, std::uint64_t v) {
  std::uint8_t bytes[width];
  StoreLittleEndian<width>(bytes, v);
  return w.Write(bytes).second;
}

}  // namespace

Error PutU16(Writer& w, std::uint16_t v) { return PutFixed<2>(w, v); }
Error PutU32(Writer& w, std::uint32_t v) { return PutFixed<4>(w, v); }
Error PutU64(Writer& w, std::uint64_t v) { return PutFixed<8>(w, v); }

Error PutBytes(Writer& w, std::span<const std::uint8_t> bytes) { return w.Write(bytes).second; }

}  // namespace kalvo::platform
