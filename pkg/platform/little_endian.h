// Little-endian encoding of fixed-width values, stored into memory the
// caller holds or written onto a Writer.
//
// Each Put call makes exactly one write and returns that write's error; the
// count the writer reports is not examined, so these are for writers that
// take everything or fail (an in-memory Buffer, a File).
#ifndef KALVO_PKG_PLATFORM_LITTLE_ENDIAN_H_
#define KALVO_PKG_PLATFORM_LITTLE_ENDIAN_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/platform/error.h"
#include "pkg/platform/io.h"

namespace kalvo::platform {

// Stores the low `width` bytes of v at `at`, least significant first; `at`
// must have room for them.
template <std::size_t width>
inline void StoreLittleEndian(std::uint8_t* at, std::uint64_t v) {
  static_assert(width <= 8);
  for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Error PutU16(Writer& w, std::uint16_t v);
Error PutU32(Writer& w, std::uint32_t v);
Error PutU64(Writer& w, std::uint64_t v);
Error PutBytes(Writer& w, std::span<const std::uint8_t> bytes);

}  // namespace kalvo::platform

#endif  // KALVO_PKG_PLATFORM_LITTLE_ENDIAN_H_
