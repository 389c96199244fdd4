// Pieces of Torvel::Write that tests and the benchmarks use on their own.
// Not installed: callers write containers through torvel.h.
#ifndef KALVO_PKG_STORAGE_TORVEL_V1_TORVEL_INTERNAL_H_
#define KALVO_PKG_STORAGE_TORVEL_V1_TORVEL_INTERNAL_H_

#include <cstdint>
#include <span>
#include <utility>

#include "pkg/platform/error.h"
#include "pkg/platform/io.h"
#include "pkg/storage/torvel/v1/torvel.h"

namespace kalvo::torvel::v1::internal {

// The record Write hands to the section writers: TorvelFormatTemplate with
// the three magics, the serialised header and its length, and the payload
// reader. The record refers to gobBytes and data and owns neither. A header
// too long for GobHeaderLen is refused (CheckGobHeaderLen).
std::pair<TorvelFormat, platform::Error> FillTorvelFormat(std::span<const std::uint8_t> gobBytes,
                                                          platform::Reader* data);

// GobHeaderLen is 32 bits wide: a longer header would wrap its length and
// leave a container whose every later byte is misread.
platform::Error CheckGobHeaderLen(std::uint64_t len);

}  // namespace kalvo::torvel::v1::internal

#endif  // KALVO_PKG_STORAGE_TORVEL_V1_TORVEL_INTERNAL_H_
