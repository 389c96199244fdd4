// Little-endian encoding of fixed-width values onto a Writer. Each call makes
// exactly one write and returns that write's error; the count the writer
// reports is not examined, so these are for writers that take everything or
// fail (an in-memory Buffer, a File).
#ifndef KALVO_PKG_PLATFORM_LITTLE_ENDIAN_H_
#define KALVO_PKG_PLATFORM_LITTLE_ENDIAN_H_

#include <cstdint>
#include <span>

#include "pkg/platform/error.h"
#include "pkg/platform/io.h"

namespace kalvo::platform {

Error PutU16(Writer& w, std::uint16_t v);
Error PutU32(Writer& w, std::uint32_t v);
Error PutU64(Writer& w, std::uint64_t v);
Error PutBytes(Writer& w, std::span<const std::uint8_t> bytes);

}  // namespace kalvo::platform

#endif  // KALVO_PKG_PLATFORM_LITTLE_ENDIAN_H_
