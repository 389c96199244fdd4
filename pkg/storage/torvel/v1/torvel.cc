// The container's sections and its header stream. Torvel::Write and
// NewTorvel live in torvel_write.cc.
#include "pkg/storage/torvel/v1/torvel.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "pkg/platform/gob.h"
#include "pkg/platform/little_endian.h"
#include "pkg/utils/checksum/crc32c/crc32c_linux.h"

namespace kalvo::torvel::v1 {

namespace {

namespace gob = platform::gob;
using platform::Error;

// The header's records as the stream describes them. The names and the
// field order belong to the stored format, whatever the C++ records are
// called; the sequence type of Blocks carries the name "[]v1.EncodedChunk".
constexpr gob::Field kEncodedChunkFields[] = {
    {"Crc", &gob::kUint}, {"Length", &gob::kInt}, {"Offset", &gob::kInt}};
constexpr gob::Type kEncodedChunkType = gob::Record("EncodedChunk", kEncodedChunkFields);
constexpr gob::Type kEncodedChunksType = gob::Sequence("[]v1.EncodedChunk", &kEncodedChunkType);
constexpr gob::Field kEncoderParamsFields[] = {
    {"K", &gob::kInt}, {"M", &gob::kInt}, {"Technique", &gob::kInt}};
constexpr gob::Type kEncoderParamsType = gob::Record("EncoderParams", kEncoderParamsFields);
constexpr gob::Field kGobHeaderFields[] = {{"Blocks", &kEncodedChunksType},
                                           {"Md5sum", &gob::kBytes},
                                           {"EncoderParams", &kEncoderParamsType}};
constexpr gob::Type kGobHeaderType = gob::Record("GobHeader", kGobHeaderFields);

// Preamble: 24 fixed bytes, the header bytes, the header checksum and the
// payload magic. Footer: the checksum, then BlockLen and BlockEnd, which it
// covers.
constexpr std::size_t kPreambleFixedLen = 24;
constexpr std::size_t kPreambleTailLen = 8;
constexpr std::size_t kFooterCoveredLen = 12;
constexpr std::size_t kFooterCrcLen = 4;

// One write of all of bytes. The section writers hold their target to
// taking everything: a count below the offer without an error would lose
// bytes silently, so it becomes ShortWrite().
Error WriteWhole(platform::Writer& target, std::span<const std::uint8_t> bytes) {
  auto [n, err] = target.Write(bytes);
  if (err) return err;
  if (n < bytes.size()) return platform::ShortWrite();
  return Error();
}

// An empty payload matches a BlockLen of 0 and is not written. Against any
// other BlockLen it is written as what it is, a write of no bytes, and the
// target's answer to that is the result.
Error WriteEmptyPayload(platform::Writer& target, std::uint64_t blockLen) {
  if (blockLen == 0) return Error();
  return WriteWhole(target, {});
}

}  // namespace

std::pair<platform::Buffer, Error> Torvel::WriteGob(GobHeader gobHeader) {
  // Every header stream stands alone and opens with the same definitions;
  // they are derived from the description once, on first use.
  static const gob::StreamPrefix kHeaderStream(kGobHeaderType);
  platform::Buffer gobBuffer;
  Error err = kHeaderStream.Encode(gobBuffer, [&](gob::RecordWriter& header) {
    header.Sequence("Blocks", gobHeader.Blocks.size(), [&](gob::RecordWriter& chunk, std::size_t i) {
      const EncodedChunk& block = gobHeader.Blocks[i];
      chunk.Uint("Crc", block.Crc);
      chunk.Int("Length", block.Length);
      chunk.Int("Offset", block.Offset);
    });
    header.Bytes("Md5sum", gobHeader.Md5sum);
    header.Record("EncoderParams", [&](gob::RecordWriter& params) {
      params.Int("K", gobHeader.EncoderParams.K);
      params.Int("M", gobHeader.EncoderParams.M);
      params.Int("Technique", gobHeader.EncoderParams.Technique);
    });
  });
  if (err) return {platform::Buffer(), err};
  return {std::move(gobBuffer), Error()};
}

Error Torvel::WriteBegin(platform::Writer& target, TorvelFormat torvelFormat) {
  // Every field is written as the record holds it: GobHeaderLen is not
  // checked against the header bytes, nor the magics against their values.
  const std::span<const std::uint8_t> header = torvelFormat.GobHeader;
  platform::Buffer headerBytes;
  headerBytes.Reserve(kPreambleFixedLen + header.size() + kPreambleTailLen);
  if (auto err = platform::PutU32(headerBytes, torvelFormat.BlockStart)) return err;
  if (auto err = platform::PutU16(headerBytes, torvelFormat.VersionMajor)) return err;
  if (auto err = platform::PutU16(headerBytes, torvelFormat.VersionMinor)) return err;
  if (auto err = platform::PutU16(headerBytes, torvelFormat.VersionPatch)) return err;
  if (auto err = platform::PutU16(headerBytes, torvelFormat.VersionReserved)) return err;
  if (auto err = platform::PutU64(headerBytes, torvelFormat.Reserved)) return err;
  if (auto err = platform::PutU32(headerBytes, torvelFormat.GobHeaderLen)) return err;
  if (auto err = platform::PutBytes(headerBytes, header)) return err;

  // The checksum covers everything before it and not the payload magic.
  auto [crc, crc_err] = crc32c::Crc32c(headerBytes.Bytes());
  if (crc_err) return crc_err;
  if (auto err = platform::PutU32(headerBytes, crc)) return err;
  if (auto err = platform::PutU32(headerBytes, torvelFormat.BlockData)) return err;
  return WriteWhole(target, headerBytes.Bytes());
}

Error Torvel::WriteData(platform::Writer& target, TorvelFormat torvelFormat) {
  if (torvelFormat.Data == nullptr) return Error("WriteData: the record has no payload reader");
  // A payload already in memory cannot fail half-way, so it goes to the
  // target straight from the caller's Buffer, in one write (none when
  // empty): the same bytes without a second copy of what may be a large
  // payload.
  if (auto* inMemory = dynamic_cast<platform::Buffer*>(torvelFormat.Data)) {
    if (inMemory->Len() == 0) return WriteEmptyPayload(target, torvelFormat.BlockLen);
    return inMemory->WriteTo(target).second;
  }
  // Any other reader is read to its end before anything reaches the target,
  // so a failing reader leaves the target as it was.
  platform::Buffer payload;
  if (platform::Copy(payload, *torvelFormat.Data).second) {
    return Error("Copy failed, count incorrect.");
  }
  // BlockLen does not decide whether a payload is written: one whose length
  // happens to equal it would otherwise vanish from the container while the
  // call reported success.
  if (payload.Len() == 0) return WriteEmptyPayload(target, torvelFormat.BlockLen);
  return WriteWhole(target, payload.Bytes());
}

Error Torvel::WriteEnd(platform::Writer& target, TorvelFormat torvelFormat) {
  // In memory: BlockLen, BlockEnd, then their checksum; on the target the
  // checksum comes first, in a write of its own.
  platform::Buffer footer;
  footer.Reserve(kFooterCoveredLen + kFooterCrcLen);
  if (auto err = platform::PutU64(footer, torvelFormat.BlockLen)) return err;
  if (auto err = platform::PutU32(footer, torvelFormat.BlockEnd)) return err;
  auto [crc, crc_err] = crc32c::Crc32c(footer.Bytes());
  if (crc_err) return crc_err;
  if (auto err = platform::PutU32(footer, crc)) return err;

  const std::span<const std::uint8_t> bytes = footer.Bytes();
  if (auto err = WriteWhole(target, bytes.subspan(kFooterCoveredLen))) return err;
  return WriteWhole(target, bytes.first(kFooterCoveredLen));
}

}  // namespace kalvo::torvel::v1
