// The container's sections and its header stream. Torvel::Write and
// NewTorvel live in torvel_write.cc.
#include "pkg/storage/torvel/v1/torvel.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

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

// Little-endian fields laid down one after another in memory sized for
// them, so that a section reaches its target in one write.
class Cursor {
 public:
  explicit Cursor(std::uint8_t* at) : at_(at) {}
  void U16(std::uint16_t v) { Put<2>(v); }
  void U32(std::uint32_t v) { Put<4>(v); }
  void U64(std::uint64_t v) { Put<8>(v); }
  void Bytes(std::span<const std::uint8_t> b) {
    if (!b.empty()) std::memcpy(at_, b.data(), b.size());
    at_ += b.size();
  }

 private:
  template <std::size_t width>
  void Put(std::uint64_t v) {
    platform::StoreLittleEndian<width>(at_, v);
    at_ += width;
  }
  std::uint8_t* at_;
};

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
    header.Sequence("Blocks", gobHeader.Blocks.size(),
                    [&](gob::RecordWriter& chunk, std::size_t i) {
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
  std::vector<std::uint8_t> preamble(kPreambleFixedLen + header.size() + kPreambleTailLen);
  Cursor at(preamble.data());
  at.U32(torvelFormat.BlockStart);
  at.U16(torvelFormat.VersionMajor);
  at.U16(torvelFormat.VersionMinor);
  at.U16(torvelFormat.VersionPatch);
  at.U16(torvelFormat.VersionReserved);
  at.U64(torvelFormat.Reserved);
  at.U32(torvelFormat.GobHeaderLen);
  at.Bytes(header);

  // The checksum covers everything before it and not the payload magic.
  auto [crc, crc_err] = crc32c::Crc32c({preamble.data(), kPreambleFixedLen + header.size()});
  if (crc_err) return crc_err;
  at.U32(crc);
  at.U32(torvelFormat.BlockData);
  return WriteWhole(target, preamble);
}

Error Torvel::WriteData(platform::Writer& target, TorvelFormat torvelFormat) {
  if (torvelFormat.Data == nullptr) return Error("WriteData: the record has no payload reader");
  // A payload already in memory cannot fail half-way, so it goes to the
  // target straight from the caller's Buffer, in one write (an empty one as
  // WriteEmptyPayload says): the same bytes without a second copy of what
  // may be a large payload.
  if (auto* inMemory = platform::AsFinal<platform::Buffer>(*torvelFormat.Data)) {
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
  std::array<std::uint8_t, kFooterCoveredLen + kFooterCrcLen> footer;
  Cursor at(footer.data());
  at.U64(torvelFormat.BlockLen);
  at.U32(torvelFormat.BlockEnd);
  const std::span<const std::uint8_t> bytes = footer;
  auto [crc, crc_err] = crc32c::Crc32c(bytes.first(kFooterCoveredLen));
  if (crc_err) return crc_err;
  at.U32(crc);

  if (auto err = WriteWhole(target, bytes.subspan(kFooterCoveredLen))) return err;
  return WriteWhole(target, bytes.first(kFooterCoveredLen));
}

}  // namespace kalvo::torvel::v1
