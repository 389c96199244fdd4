// Little-endian encoding of fixed-width values into memory the caller holds.
// Writing is the caller's: a record's fields are laid out in a buffer this
// way and handed to a writer whole, in one write.
#ifndef KALVO_PKG_PLATFORM_LITTLE_ENDIAN_H_
#define KALVO_PKG_PLATFORM_LITTLE_ENDIAN_H_

#include <cstddef>
#include <cstdint>

namespace kalvo::platform {

// Stores the low `width` bytes of v at `at`, least significant first; `at`
// must have room for them.
template <std::size_t width>
inline void StoreLittleEndian(std::uint8_t* at, std::uint64_t v) {
  static_assert(width <= 8);
  for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace kalvo::platform

#endif  // KALVO_PKG_PLATFORM_LITTLE_ENDIAN_H_
