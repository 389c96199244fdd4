// The torvel v1 container writer.
//
// A container, every integer little-endian and packed (L header bytes, n
// payload bytes):
//
//   0        4  BlockStart       "KVLO"
//   4        2  VersionMajor     1
//   6        2  VersionMinor     0
//   8        2  VersionPatch     0
//   10       2  VersionReserved  0
//   12       8  Reserved         0
//   20       4  GobHeaderLen     L
//   24       L  GobHeader        gob stream of one GobHeader record
//   24+L     4  header CRC-32C   over bytes 0 .. 23+L
//   28+L     4  BlockData        "DATA"
//   32+L     n  payload          no checksum covers it
//   32+L+n   4  footer CRC-32C   over the 12 bytes that follow
//   36+L+n   8  BlockLen         0
//   44+L+n   4  BlockEnd         "OLVK"
//
// Containers are appended back to back; nothing stands between them.
#ifndef KALVO_PKG_STORAGE_TORVEL_V1_TORVEL_H_
#define KALVO_PKG_STORAGE_TORVEL_V1_TORVEL_H_

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "pkg/platform/error.h"
#include "pkg/platform/io.h"
#include "pkg/storage/erasure/erasure.h"

namespace kalvo::torvel::v1 {

// The little-endian reading of a four-letter ASCII spelling, so that a
// little-endian u32 write of the value puts the letters in order.
constexpr std::uint32_t MagicFromAscii(const char (&s)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

inline constexpr std::uint32_t MagicKVLO = MagicFromAscii("KVLO");
inline constexpr std::uint32_t MagicDATA = MagicFromAscii("DATA");
inline constexpr std::uint32_t MagicOLVK = MagicFromAscii("OLVK");

using EncoderParams = ::EncoderParams;

// One block entry of a header.
struct EncodedChunk {
  std::uint32_t Crc = 0;
  std::int64_t Length = 0;
  std::int64_t Offset = 0;
};

// The header record carried, gob-encoded, in every container. The field
// order is part of the stored format.
struct GobHeader {
  std::vector<EncodedChunk> Blocks;
  std::vector<std::uint8_t> Md5sum;
  ::EncoderParams EncoderParams{};
};

// Describes one container to the section writers. It refers to the header
// bytes and to the payload reader and owns neither. HeaderCrc32c and
// FooterCrc are never read: both checksums are computed as the container is
// written.
struct TorvelFormat {
  std::uint32_t BlockStart = 0;
  std::uint16_t VersionMajor = 0;
  std::uint16_t VersionMinor = 0;
  std::uint16_t VersionPatch = 0;
  std::uint16_t VersionReserved = 0;
  std::uint64_t Reserved = 0;
  std::uint32_t GobHeaderLen = 0;
  std::span<const std::uint8_t> GobHeader{};
  std::uint32_t HeaderCrc32c = 0;
  std::uint32_t BlockData = 0;
  platform::Reader* Data = nullptr;
  std::uint32_t FooterCrc = 0;
  std::uint64_t BlockLen = 0;
  std::uint32_t BlockEnd = 0;
};

// Version 1, every other field zero, no header bytes and no payload reader.
inline constexpr TorvelFormat TorvelFormatTemplate{.VersionMajor = 1};

// Appends whole containers to one target stream. Copies share the target and
// one lock, so Write calls through an object and all its copies run one at a
// time. On a File target the File orders the appends themselves
// (File::LockAppend), so that appends through any objects over it, through
// other opens of the file and from processes that share it through fork
// never interleave either. The caller keeps the target open for the
// object's lifetime.
class Torvel {
 public:
  // Stages a container with gobHeader and the bytes object yields in a
  // temporary file, then appends it at the target's end. Returns the first
  // failing step's error unchanged. Holds the lock exclusively for the whole
  // call; object must not call Write on this object or a copy of it. On a
  // File target the append holds File::LockAppend, and a failed append
  // truncates the file back to its old size; another target may keep the
  // part of a container that reached it.
  //
  // After a success object has been read to its end. After a failure it may
  // be untouched (the failure came before staging), read in part (a Buffer
  // keeps what the staging file did not take) or read whole, so a caller
  // must not reuse it.
  [[nodiscard]] platform::Error Write(GobHeader gobHeader, platform::Reader& object) const;

  // The gob stream of one GobHeader: type definitions, then the value.
  static std::pair<platform::Buffer, platform::Error> WriteGob(GobHeader gobHeader);

  // The section writers, in container order. Each only reads the record and
  // writes to target; none takes a lock.
  // Preamble, bytes 0 .. 31+L, in one write.
  [[nodiscard]] static platform::Error WriteBegin(platform::Writer& target,
                                                  TorvelFormat torvelFormat);
  // Payload: reads Data to its end, then writes the bytes in one write. An
  // empty payload is one write of no bytes when BlockLen is not 0, and none
  // when it is. A failing reader gives "Copy failed, count incorrect." and
  // nothing is written.
  [[nodiscard]] static platform::Error WriteData(platform::Writer& target,
                                                 TorvelFormat torvelFormat);
  // Footer: the checksum (one write of 4 bytes), then BlockLen and BlockEnd
  // (one write of 12 bytes).
  [[nodiscard]] static platform::Error WriteEnd(platform::Writer& target,
                                                TorvelFormat torvelFormat);

 private:
  friend Torvel NewTorvel(platform::ReadWriteSeeker& file);
  Torvel(platform::ReadWriteSeeker& file, std::shared_ptr<std::shared_mutex> mutex)
      : file(&file), mutex(std::move(mutex)) {}

  platform::ReadWriteSeeker* file;
  std::shared_ptr<std::shared_mutex> mutex;
};

// A writer over file with a new, unlocked lock. file must outlive the object
// and all its copies.
Torvel NewTorvel(platform::ReadWriteSeeker& file);

}  // namespace kalvo::torvel::v1

#endif  // KALVO_PKG_STORAGE_TORVEL_V1_TORVEL_H_
