// Tests of the container's sections (WriteBegin, WriteData, WriteEnd) and of
// its header stream (WriteGob), against exact bytes.
#include "pkg/storage/torvel/v1/torvel.h"

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/platform/little_endian.h"
#include "pkg/platform/testing_io.h"
#include "pkg/storage/torvel/v1/torvel_internal.h"
#include "pkg/utils/checksum/crc32c/crc32c_linux.h"

namespace kalvo::torvel::v1 {
namespace {

using platform::Buffer;
using platform::Error;
using platform::testing_io::FakeReader;
using platform::testing_io::FakeWriter;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

// Bytes written as the format tables write them: hex pairs and "quoted"
// ASCII text, separated by spaces.
Bytes Hex(std::string_view text) {
  // Tokens are split at white space, so quoted text must hold no space, while line breaks inside a
  // raw string are harmless. `d8 "OLVK"` gives five bytes: 0xd8 and the four letters.
  Bytes out;
  std::istringstream in{std::string(text)};
  std::string token;
  while (in >> token) {
    if (token.front() == '"') {
      out.insert(out.end(), token.begin() + 1, token.end() - 1);
    } else {
      // std::stoul throws on a token that does not start as a number, so such a typo in a table
      // ends the test instead of yielding a wrong byte. The cast keeps the low eight bits.
      out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    }
  }
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// n bytes counting up from 0 (wrapping), a payload whose every byte differs
// from its neighbours.
Bytes Counting(std::size_t n) {
  // Positions 256 apart hold equal values: in a 574-byte payload, bytes 0, 256 and 512 are all
  // zero.
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or more
// would be shifted into the sign bit. at() throws when the container is too short, so a truncated
// result cannot be read past its end.
std::uint32_t U32At(const Bytes& b, std::size_t off) {
  return static_cast<std::uint32_t>(b.at(off)) | static_cast<std::uint32_t>(b.at(off + 1)) << 8 |
         static_cast<std::uint32_t>(b.at(off + 2)) << 16 |
         static_cast<std::uint32_t>(b.at(off + 3)) << 24;
}

// A record as Write fills it.
TorvelFormat Filled(std::span<const std::uint8_t> header, platform::Reader* data) {
  auto [f, err] = internal::FillTorvelFormat(header, data);
  EXPECT_FALSE(err) << err.message();
  return f;
}

// The three sections in order onto one target; the first error stops.
Error WriteSections(platform::Writer& target, const TorvelFormat& f) {
  // WriteData drains the reader behind f.Data, so a second container from the same record needs a
  // fresh reader.
  if (auto err = Torvel::WriteBegin(target, f)) return err;
  if (auto err = Torvel::WriteData(target, f)) return err;
  return Torvel::WriteEnd(target, f);
}

// The four definition messages that begin every header stream.
const Bytes& Definitions() {
  // Built on the first call and shared afterwards. Each message starts with its own length: 0x41,
  // 0x20, 0x38 and 0x35 are 65, 32, 56 and 53 bytes, which with the four length bytes make 210. In
  // gob a definition carries the negated type id: ff 81 defines id 65, the GobHeader type, and the
  // value messages below name that same id as ff 82.
  static const Bytes kDefinitions = Hex(R"(
      41 ff 81 03 01 01 09 "GobHeader" 01 ff 82 00 01 03 01 06 "Blocks" 01 ff 86 00
      01 06 "Md5sum" 01 0a 00 01 0d "EncoderParams" 01 ff 88 00 00 00
      20 ff 85 02 01 01 11 "[]v1.EncodedChunk" 01 ff 86 00 01 ff 84 00 00
      38 ff 83 03 01 01 0c "EncodedChunk" 01 ff 84 00 01 03 01 03 "Crc" 01 06 00
      01 06 "Length" 01 04 00 01 06 "Offset" 01 04 00 00 00
      35 ff 87 03 01 01 0d "EncoderParams" 01 ff 88 00 01 03 01 01 "K" 01 04 00
      01 01 "M" 01 04 00 01 09 "Technique" 01 04 00 00 00)");
  return kDefinitions;
}

// Returns a copy, since the Buffer that owns the encoded bytes dies with this function. A reported
// error marks the test failed but does not stop it.
Bytes GobBytes(const GobHeader& h) {
  auto [buffer, err] = Torvel::WriteGob(h);
  EXPECT_FALSE(err) << err.message();
  return Bytes(buffer.Bytes().begin(), buffer.Bytes().end());
}

TEST(MagicTest, LittleEndianStoresSpellTheMagics) {
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {MagicKVLO, "KVLO"}, {MagicDATA, "DATA"}, {MagicOLVK, "OLVK"}};
  for (const auto& [magic, spelling] : cases) {
    std::uint8_t stored[4];
    platform::StoreLittleEndian<4>(stored, magic);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(stored), 4), spelling);
  }
  EXPECT_EQ(MagicDATA, 0x41544144u);
}

TEST(MagicTest, TemplateIsVersionOneAndOtherwiseEmpty) {
  const TorvelFormat& t = TorvelFormatTemplate;
  EXPECT_EQ(t.VersionMajor, 1);
  // The OR of unsigned fields is zero only if each one is, so a single comparison covers them all;
  // a failure does not tell which field was set.
  EXPECT_EQ(t.BlockStart | t.VersionMinor | t.VersionPatch | t.VersionReserved | t.GobHeaderLen |
                t.HeaderCrc32c | t.BlockData | t.FooterCrc | t.BlockEnd,
            0u);
  EXPECT_EQ(t.Reserved | t.BlockLen, 0u);
  EXPECT_TRUE(t.GobHeader.empty());
  EXPECT_EQ(t.Data, nullptr);
}

TEST(RecordTest, WriteFillsSixFieldsOverTheTemplate) {
  const Bytes header = {1, 2, 3};
  Buffer payload;
  auto [f, err] = internal::FillTorvelFormat(header, &payload);
  ASSERT_FALSE(err);
  EXPECT_EQ(f.BlockStart, 0x4F4C564Bu);  // "KVLO"
  EXPECT_EQ(f.VersionMajor, 1);
  EXPECT_EQ(f.VersionMinor, 0);
  EXPECT_EQ(f.VersionPatch, 0);
  EXPECT_EQ(f.VersionReserved, 0);
  EXPECT_EQ(f.Reserved, 0u);
  EXPECT_EQ(f.GobHeaderLen, 3u);
  EXPECT_EQ(f.GobHeader.data(), header.data());
  EXPECT_EQ(f.GobHeader.size(), 3u);
  EXPECT_EQ(f.HeaderCrc32c, 0u);
  EXPECT_EQ(f.BlockData, 0x41544144u);  // "DATA"
  EXPECT_EQ(f.Data, &payload);
  EXPECT_EQ(f.FooterCrc, 0u);
  EXPECT_EQ(f.BlockLen, 0u);
  EXPECT_EQ(f.BlockEnd, 0x4B564C4Fu);  // "OLVK"
}

// The largest header whose length GobHeaderLen can hold, and the first one
// it cannot, which would wrap to 0.
TEST(RecordTest, HeaderLengthMustFitThirtyTwoBits) {
  EXPECT_FALSE(internal::CheckGobHeaderLen(0));
  EXPECT_FALSE(internal::CheckGobHeaderLen(0xFFFFFFFFu));
  EXPECT_EQ(internal::CheckGobHeaderLen(std::uint64_t{1} << 32).message(),
            "gob header of 4294967296 bytes is too long for its 32-bit length field");
}

// With L and n both zero, the fixed parts remain: 24 bytes up to the header, 4 of checksum, 4 of
// "DATA", then the 16-byte footer, 48 in total.
TEST(ContainerTest, EmptyHeaderAndPayloadGiveTheKnown48Bytes) {
  const Bytes want = Hex(R"("KVLO" 01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00
                            12 45 a9 90 "DATA"  fd 4e e7 54  00 00 00 00 00 00 00 00 "OLVK")");
  // Both kinds of empty payload: a Buffer, and a plain reader.
  Buffer empty_buffer;
  FakeReader empty_reader({});
  for (platform::Reader* payload : {static_cast<platform::Reader*>(&empty_buffer),
                                    static_cast<platform::Reader*>(&empty_reader)}) {
    // A new target for each payload, so that the recorded write sizes start from an empty list.
    FakeWriter target;
    ASSERT_FALSE(WriteSections(target, Filled({}, payload)));
    EXPECT_THAT(target.bytes, ElementsAreArray(want));
    EXPECT_THAT(target.writes, ElementsAre(32, 4, 12)) << "an empty payload makes no write";
  }
}

TEST(ContainerTest, GeneratorHeaderAnd574BytePayloadMake838Bytes) {
  auto [header, gob_err] = Torvel::WriteGob(GobHeader{});
  ASSERT_FALSE(gob_err);
  // The fixed offsets below rest on this length: the header checksum stands at 24 + 216 = 240,
  // "DATA" at 244, the payload at 248 and the footer at 248 + 574 = 822.
  ASSERT_EQ(header.Len(), 216u);
  const Bytes payload = Counting(574);
  Buffer data(payload);

  FakeWriter target;
  ASSERT_FALSE(WriteSections(target, Filled(header.Bytes(), &data)));
  const Bytes& got = target.bytes;
  ASSERT_EQ(got.size(), 838u);
  EXPECT_THAT(target.writes, ElementsAre(248, 574, 4, 12));

  EXPECT_THAT(Bytes(got.begin(), got.begin() + 24),
              ElementsAreArray(Hex(R"("KVLO" 01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00
                                      d8 00 00 00)")));
  EXPECT_TRUE(std::equal(header.Bytes().begin(), header.Bytes().end(), got.begin() + 24));
  // Covers the 24 fixed bytes and the 216 header bytes, stopping just before the stored checksum.
  auto [crc, crc_err] = crc32c::Crc32c({got.data(), 240});
  ASSERT_FALSE(crc_err);
  EXPECT_EQ(U32At(got, 240), crc);
  EXPECT_EQ(U32At(got, 244), MagicDATA);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin() + 248));
  // The same 16 bytes as in the empty container: the footer checksum depends on BlockLen and
  // BlockEnd alone, and neither has changed.
  EXPECT_THAT(Bytes(got.begin() + 822, got.end()),
              ElementsAreArray(Hex(R"(fd 4e e7 54 00 00 00 00 00 00 00 00 "OLVK")")));
  EXPECT_EQ(data.Len(), 0u) << "the payload Buffer is consumed";
}

TEST(ContainerTest, EachChecksumCoversOnlyItsOwnBytes) {
  // A container with a 5-byte header and a 9-byte payload: the header
  // checksum stands at 29, the footer checksum at 46.
  struct Variant {
    const char* name;
    // Edits the header bytes, the payload bytes or the record before the container is written. The
    // edits must keep both lengths, or the checksums move away from offsets 29 and 46.
    std::function<void(Bytes& header, Bytes& payload, TorvelFormat& f)> change;
    bool header_crc_changes;
    bool footer_crc_changes;
  };
  // The payload and its magic lie between the two covered ranges, so changing them must move
  // neither checksum. The other rows each touch one range and must move that checksum alone.
  const Variant variants[] = {
      {"payload byte", [](Bytes&, Bytes& p, TorvelFormat&) { p[4] ^= 0x40; }, false, false},
      {"payload magic", [](Bytes&, Bytes&, TorvelFormat& f) { f.BlockData = MagicOLVK; }, false,
       false},
      {"header byte", [](Bytes& h, Bytes&, TorvelFormat&) { h[2] ^= 0x01; }, true, false},
      {"version", [](Bytes&, Bytes&, TorvelFormat& f) { f.VersionPatch = 3; }, true, false},
      {"BlockLen", [](Bytes&, Bytes&, TorvelFormat& f) { f.BlockLen = 1; }, false, true},
      {"trailing magic", [](Bytes&, Bytes&, TorvelFormat& f) { f.BlockEnd = MagicKVLO; }, false,
       true},
  };
  // Writes one container from fresh inputs, so no change carries over into the next variant. A
  // null change gives an empty std::function, which tests false and is skipped; calling it would
  // throw.
  const auto build = [](const std::function<void(Bytes&, Bytes&, TorvelFormat&)>& change) {
    Bytes header = Hex("0a 0b 0c 0d 0e");
    Bytes payload = Counting(9);
    TorvelFormat f = Filled(header, nullptr);
    if (change) change(header, payload, f);
    // Filled after the change has run, so that an edited payload is what gets written. The
    // record's header span and reader are likewise set only now.
    Buffer data(payload);
    f.GobHeader = header;
    f.Data = &data;
    FakeWriter target;
    EXPECT_FALSE(WriteSections(target, f));
    return target.bytes;
  };
  const Bytes base = build(nullptr);
  // 48 fixed bytes plus 5 and 9 make 62.
  ASSERT_EQ(base.size(), 48u + 5 + 9);
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const Bytes changed = build(v.change);
    ASSERT_EQ(changed.size(), base.size());
    // Proves that the change reached the output. Without it, a change that got lost would pass for
    // the rows that expect both checksums to stay the same.
    EXPECT_NE(changed, base);
    // Comparing against the flag checks both directions: a checksum that moves when it should not
    // fails just like one that should move and does not. A chance collision is ruled out, because
    // each edit spans at most 32 bits and a CRC-32 detects every such burst.
    EXPECT_EQ(U32At(changed, 29) != U32At(base, 29), v.header_crc_changes);
    EXPECT_EQ(U32At(changed, 46) != U32At(base, 46), v.footer_crc_changes);
  }
  // The record's own checksum fields are never read.
  EXPECT_EQ(build([](Bytes&, Bytes&, TorvelFormat& f) {
              // Whole containers are compared, so either value would show up wherever it leaked,
              // not just in a checksum's place.
              f.HeaderCrc32c = 0xdeadbeef;
              f.FooterCrc = 0x12345678;
            }),
            base);
}

TEST(WriteBeginTest, WritesTheRecordAsItStands) {
  // GobHeaderLen disagrees with the header bytes and the magics are
  // missing: all is written unchanged, and the preamble follows the bytes.
  const Bytes header = Hex("01 02 03");
  TorvelFormat f = TorvelFormatTemplate;
  f.GobHeaderLen = 99;
  f.GobHeader = header;
  FakeWriter target;
  ASSERT_FALSE(Torvel::WriteBegin(target, f));
  const Bytes& got = target.bytes;
  // 24 fixed bytes, 3 header bytes and 8 for checksum and BlockData. Had the layout followed
  // GobHeaderLen, it would be 24 + 99 + 8 = 131.
  ASSERT_EQ(got.size(), 35u);
  EXPECT_THAT(target.writes, ElementsAre(35));
  EXPECT_THAT(Bytes(got.begin(), got.begin() + 27),
              ElementsAreArray(Hex("00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                   "63 00 00 00 01 02 03")));
  auto [crc, err] = crc32c::Crc32c({got.data(), 27});
  ASSERT_FALSE(err);
  EXPECT_EQ(U32At(got, 27), crc);
  // The unset BlockData is still written, as four zero bytes.
  EXPECT_EQ(U32At(got, 31), 0u);
}

TEST(WriteDataTest, PayloadReachesTheTargetWholeInOneWrite) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t block_len;
    bool plain_reader;  // else a Buffer
  };
  const Case cases[] = {
      {"empty", 0, 0, false},
      {"empty, plain reader", 0, 0, true},
      {"sample size", 574, 0, false},
      // A payload as long as BlockLen is written like any other.
      {"size equals BlockLen", 574, 574, false},
      {"size equals BlockLen, plain reader", 574, 574, true},
      {"BlockLen other than size", 10, 3, false},
      {"large, plain reader in small reads", 300000, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = Counting(c.size);
    Buffer buffer(payload);
    FakeReader reader(payload, platform::EndOfStream(), 4096);
    TorvelFormat f = Filled({}, c.plain_reader ? static_cast<platform::Reader*>(&reader) : &buffer);
    f.BlockLen = c.block_len;
    FakeWriter target;
    ASSERT_FALSE(Torvel::WriteData(target, f));
    EXPECT_EQ(target.bytes, payload);
    if (c.size == 0) {
      EXPECT_THAT(target.writes, IsEmpty());
    } else {
      EXPECT_THAT(target.writes, ElementsAre(c.size));
    }
  }
}

// An empty payload against a BlockLen other than 0 is one write of no
// bytes, and the target's answer to it is the result.
TEST(WriteDataTest, EmptyPayloadWithBlockLenSetIsOneEmptyWrite) {
  const Error refused("write target: Bad file descriptor");
  for (bool plain_reader : {false, true}) {
    for (bool target_fails : {false, true}) {
      SCOPED_TRACE(testing::Message() << (plain_reader ? "plain reader" : "Buffer")
                                      << (target_fails ? ", failing target" : ""));
      Buffer buffer;
      FakeReader reader({});
      TorvelFormat f = Filled({}, plain_reader ? static_cast<platform::Reader*>(&reader) : &buffer);
      f.BlockLen = 5;
      FakeWriter target;
      if (target_fails) target.FailFrom(1, refused);
      const Error err = Torvel::WriteData(target, f);
      EXPECT_EQ(err, target_fails ? refused : Error());
      EXPECT_THAT(target.writes, ElementsAre(0u));
      EXPECT_THAT(target.bytes, IsEmpty());
    }
  }
}

TEST(WriteDataTest, FailingReaderWritesNothing) {
  const Error broken("read payload: Input/output error");
  struct Case {
    std::size_t yielded;  // bytes before the failure
    std::uint64_t block_len;
  };
  // The rows where BlockLen equals the yielded count matter most: a reader that delivers the
  // announced number of bytes and then fails must still count as failed.
  for (const Case& c : {Case{0, 0}, Case{5, 0}, Case{5, 5}, Case{70000, 70000}}) {
    SCOPED_TRACE(testing::Message() << c.yielded << " bytes, BlockLen " << c.block_len);
    FakeReader reader(Counting(c.yielded), broken, 1000);
    TorvelFormat f = Filled({}, &reader);
    f.BlockLen = c.block_len;
    FakeWriter target;
    const Error err = Torvel::WriteData(target, f);
    // The reader's own message is replaced, not passed on, unlike a target's error, which comes
    // back unchanged.
    EXPECT_EQ(err.message(), "Copy failed, count incorrect.");
    EXPECT_THAT(target.writes, IsEmpty());
  }
}

TEST(WriteDataTest, RecordWithoutReaderIsRefused) {
  FakeWriter target;
  // The template's Data is null; the refusal must come before the target is touched.
  const Error err = Torvel::WriteData(target, TorvelFormatTemplate);
  EXPECT_EQ(err.message(), "WriteData: the record has no payload reader");
  EXPECT_THAT(target.writes, IsEmpty());
}

TEST(WriteEndTest, FooterIsTheChecksumThenTheTwelveBytesItCovers) {
  struct Case {
    std::uint64_t block_len;
    Bytes want;
  };
  // 574 is 0x023e, stored as 3e 02. The checksum differs between the rows because BlockLen is
  // among the bytes it covers.
  const Case cases[] = {
      {0, Hex(R"(fd 4e e7 54 00 00 00 00 00 00 00 00 "OLVK")")},
      {574, Hex(R"(6a 90 d4 7d 3e 02 00 00 00 00 00 00 "OLVK")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block_len);
    // Neither header nor reader is needed, as the footer takes its content from BlockLen and
    // BlockEnd.
    TorvelFormat f = Filled({}, nullptr);
    f.BlockLen = c.block_len;
    FakeWriter target;
    ASSERT_FALSE(Torvel::WriteEnd(target, f));
    EXPECT_THAT(target.bytes, ElementsAreArray(c.want));
    EXPECT_THAT(target.writes, ElementsAre(4, 12));
  }
}

TEST(SectionFaultsTest, TargetErrorsAndShortWritesAreReported) {
  const Error disk_full("write staging: No space left on device");
  const Bytes header = Hex("aa bb cc");
  const Bytes payload = Counting(100);
  using Step = Error (*)(platform::Writer&, TorvelFormat);
  struct Case {
    const char* name;
    Step step;
    std::function<void(FakeWriter&)> fault;
    Error want;
    // Sizes offered to the target, including a refused or shortened write; want_kept tells what
    // was accepted. In the last row 4 and 12 bytes are offered, and 4 + 5 = 9 are kept.
    std::vector<std::size_t> want_writes;
    std::size_t want_kept;  // bytes the target holds afterwards
  };
  // clang-format off
  const Case cases[] = {
      {"preamble refused", &Torvel::WriteBegin, [&](FakeWriter& w) { w.FailFrom(1, disk_full); },
       disk_full, {35}, 0},
      {"preamble short", &Torvel::WriteBegin, [](FakeWriter& w) { w.ShortAt(1, 10); },
       platform::ShortWrite(), {35}, 10},
      {"payload refused", &Torvel::WriteData, [&](FakeWriter& w) { w.FailFrom(1, disk_full); },
       disk_full, {100}, 0},
      {"payload short", &Torvel::WriteData, [](FakeWriter& w) { w.ShortAt(1, 60); },
       platform::ShortWrite(), {100}, 60},
      {"checksum refused", &Torvel::WriteEnd, [&](FakeWriter& w) { w.FailFrom(1, disk_full); },
       disk_full, {4}, 0},
      {"checksum short", &Torvel::WriteEnd, [](FakeWriter& w) { w.ShortAt(1, 2); },
       platform::ShortWrite(), {4}, 2},
      {"covered bytes refused", &Torvel::WriteEnd, [&](FakeWriter& w) { w.FailFrom(2, disk_full); },
       disk_full, {4, 12}, 4},
      {"covered bytes short", &Torvel::WriteEnd, [](FakeWriter& w) { w.ShortAt(2, 5); },
       platform::ShortWrite(), {4, 12}, 9},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader reader(payload);
    FakeWriter target;
    c.fault(target);
    const Error err = c.step(target, Filled(header, &reader));
    EXPECT_EQ(err, c.want) << err.message();
    // Also shows that nothing follows a failure: a short write is not resumed, and a failed
    // checksum write leaves the list at {4}, without the twelve bytes.
    EXPECT_EQ(target.writes, c.want_writes);
    EXPECT_EQ(target.bytes.size(), c.want_kept);
    if (c.step == &Torvel::WriteData) {
      // The payload is gathered in full first, so all 100 bytes are consumed even when the target
      // refuses the write.
      EXPECT_EQ(reader.consumed(), payload.size()) << "read to its end before the write";
    }
  }
}

TEST(WriteGobTest, AllZeroHeaderIsThe216KnownBytesEveryTime) {
  // The value message is 5 bytes long: type id ff 82, then 03, a step of three from before the
  // first field to EncoderParams, then one 00 ending that struct and one ending the record. The
  // empty Blocks and Md5sum are skipped, but the nested struct is sent even when all zero.
  const Bytes want = Concat({Definitions(), Hex("05 ff 82 03 00 00")});
  ASSERT_EQ(Definitions().size(), 210u);
  EXPECT_THAT(GobBytes(GobHeader{}), ElementsAreArray(want));
  // A second call must repeat the definitions; an encoder kept between calls would send only the 6
  // value bytes.
  EXPECT_THAT(GobBytes(GobHeader{}), ElementsAreArray(want));
}

TEST(WriteGobTest, ValueMessageFollowsTheSameDefinitions) {
  struct Case {
    const char* name;
    GobHeader header;
    Bytes value;  // the value message, length included
  };
  const Bytes md5(Counting(16));
  const Bytes long_md5(200, 0xab);
  const Case cases[] = {
      {"worked example",
       {{{1, 2, 0}}, {1, 2, 3}, {10, 4, 1}},
       Hex("17 ff 82 01 01 01 01 01 04 00 01 03 01 02 03 01 01 14 01 08 01 02 00 00")},
      {"one all-zero entry", {{{}}, {}, {}}, Hex("08 ff 82 01 01 00 02 00 00")},
      {"digest only", {{}, md5, {}}, Concat({Hex("17 ff 82 02 10"), md5, Hex("01 00 00")})},
      {"200-byte digest takes a two-byte message length",
       {{}, long_md5, {}},
       Concat({Hex("ff d0 ff 82 02 ff c8"), long_md5, Hex("01 00 00")})},
      {"integer edges",
       {{{0xffffffff, 128, -1}}, {}, {}},
       Hex("14 ff 82 01 01 01 fc ff ff ff ff 01 fe 01 00 01 01 00 02 00 00")},
      {"two entries, second with Offset only",
       {{{1, 2, 0}, {0, 0, 3}}, {}, {}},
       Hex("0f ff 82 01 02 01 01 01 04 00 03 06 00 02 00 00")},
      {"K only, -1", {{}, {}, {-1, 0, 0}}, Hex("07 ff 82 03 01 01 00 00")},
      {"M only, 4", {{}, {}, {0, 4, 0}}, Hex("07 ff 82 03 02 08 00 00")},
      {"Technique only, 1", {{}, {}, {0, 0, 1}}, Hex("07 ff 82 03 03 02 00 00")},
      {"signed edges 64 and -65",
       {{}, {}, {64, -65, 0}},
       Hex("0b ff 82 03 01 ff 80 01 ff 81 00 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes got = GobBytes(c.header);
    EXPECT_THAT(got, ElementsAreArray(Concat({Definitions(), c.value})));
    EXPECT_EQ(GobBytes(c.header), got) << "the same header gives the same bytes";
  }
  EXPECT_EQ(GobBytes(cases[0].header).size(), 234u);
}

}  // namespace
}  // namespace kalvo::torvel::v1
