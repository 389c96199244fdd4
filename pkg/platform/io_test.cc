#include "pkg/platform/io.h"

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/platform/little_endian.h"
#include "pkg/platform/testing_io.h"

namespace kalvo::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_io::FakeReader;
using testing_io::FakeWriter;
using testing_io::StallingReader;

// The i / 251 term shifts the pattern by one every 251 bytes, because i * 7 alone repeats every
// 256 once cut to a byte. Index 0 gives 0 and index 256 gives 1, so a block displaced by 256 bytes
// differs from the right one.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

Bytes Unread(const Buffer& b) { return Bytes(b.Bytes().begin(), b.Bytes().end()); }

TEST(BufferTest, ReadsConsumeFromTheFrontThenReportEndOfStream) {
  Buffer b(std::string_view("hello, world"));
  std::uint8_t out[5];
  auto [n, err] = b.Read(out);
  EXPECT_EQ(n, 5u);
  EXPECT_FALSE(err);
  EXPECT_EQ(std::string(out, out + 5), "hello");
  EXPECT_EQ(b.Len(), 7u);

  (void)b.Write(Bytes{'!'});
  std::uint8_t rest[32];
  // Seven bytes were left and the one written since stands behind them, so this read gets 8 of the
  // 32 it has room for.
  std::tie(n, err) = b.Read(rest);
  EXPECT_EQ(std::string(rest, rest + n), ", world!");
  EXPECT_FALSE(err);

  std::tie(n, err) = b.Read(rest);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err, EndOfStream());

  // An empty read is never the end of the stream.
  std::tie(n, err) = b.Read(std::span<std::uint8_t>());
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(err);
}

TEST(BufferTest, GrowsAcrossManyWritesAndReadsWithoutLosingBytes) {
  // Interleaved writes and partial reads exercise both sliding the unread
  // bytes to the front and moving them to larger storage.
  const Bytes data = Pattern(100000);
  Buffer b;
  Bytes out;
  std::size_t written = 0;
  std::uint8_t chunk[37];
  while (written < data.size()) {
    const std::size_t n = std::min<std::size_t>(101, data.size() - written);
    (void)b.Write({data.data() + written, n});
    written += n;
    auto [got, err] = b.Read(chunk);
    out.insert(out.end(), chunk, chunk + got);
  }
  // Each round wrote 101 bytes, the last one 10, and read 37, so the unread part kept growing.
  // After 991 rounds 36667 bytes have been read and the other 63333 are still in the buffer.
  out.insert(out.end(), b.Bytes().begin(), b.Bytes().end());
  EXPECT_EQ(out, data);
}

TEST(BufferTest, CopiesHoldTheUnreadBytesAndMovesLeaveTheSourceEmpty) {
  Buffer b(std::string_view("abcdef"));
  std::uint8_t skip[2];
  (void)b.Read(skip);

  Buffer copy(b);
  EXPECT_THAT(Unread(copy), ElementsAre('c', 'd', 'e', 'f'));
  (void)copy.Write(Bytes{'g'});
  EXPECT_EQ(b.Len(), 4u) << "a copy shares no storage";

  Buffer assigned;
  assigned = b;
  EXPECT_EQ(Unread(assigned), Unread(b));

  // The source must give up its capacity as well as its length. If it kept the old capacity, the
  // write below would find room in storage it no longer owns.
  Buffer moved(std::move(b));
  EXPECT_THAT(Unread(moved), ElementsAre('c', 'd', 'e', 'f'));
  EXPECT_EQ(b.Len(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  (void)b.Write(Bytes{'x'});
  EXPECT_THAT(Unread(b), ElementsAre('x'));
}

TEST(BufferTest, WritingItsOwnBytesAppendsACopy) {
  // Three bytes fill the new storage exactly, so the append has to move to larger storage although
  // its source lies in the old one.
  Buffer b(std::string_view("abc"));
  (void)b.Write(b.Bytes());
  EXPECT_THAT(Unread(b), ElementsAreArray(Bytes{'a', 'b', 'c', 'a', 'b', 'c'}));
}

TEST(CopyTest, BufferSourceReachesTheWriterInOneWriteAndIsConsumed) {
  const Bytes data = Pattern(200000);
  Buffer src(data);
  FakeWriter dst;
  auto [n, err] = Copy(dst, src);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, data.size());
  EXPECT_THAT(dst.writes, ElementsAre(data.size()));
  EXPECT_EQ(dst.bytes, data);
  EXPECT_EQ(src.Len(), 0u);
}

TEST(CopyTest, EmptyBufferSourceMakesNoWrite) {
  Buffer src;
  FakeWriter dst;
  auto [n, err] = Copy(dst, src);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(dst.writes.empty());
}

TEST(CopyTest, WriterFaultsFromABufferSource) {
  const Error disk_full("write staging: No space left on device");
  struct Case {
    const char* name;
    std::function<void(FakeWriter&)> fault;
    std::uint64_t want_count;
    Error want_err;
  };
  const Case cases[] = {
      {"short without error", [](FakeWriter& w) { w.ShortAt(1, 7); }, 7, ShortWrite()},
      {"error after some bytes", [&](FakeWriter& w) { w.FailAfter(4, disk_full); }, 4, disk_full},
      {"error at once", [&](FakeWriter& w) { w.FailFrom(1, disk_full); }, 0, disk_full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer src(std::string_view("0123456789"));
    FakeWriter dst;
    c.fault(dst);
    auto [n, err] = Copy(dst, src);
    EXPECT_EQ(n, c.want_count);
    EXPECT_EQ(err, c.want_err) << err.message();
    EXPECT_EQ(dst.writes.size(), 1u);
    EXPECT_EQ(src.Len(), 10 - c.want_count) << "only what the writer took is consumed";
  }
  EXPECT_EQ(ShortWrite().message(), "short write");
}

TEST(CopyTest, ReaderIntoBufferKeepsEveryByte) {
  const Bytes data = Pattern(300001);
  for (bool eof_with_last : {false, true}) {
    SCOPED_TRACE(eof_with_last);
    FakeReader src(data, EndOfStream(), 4093);
    if (eof_with_last) src.EndWithLastBytes();
    Buffer dst(std::string_view("head"));
    auto [n, err] = Copy(dst, src);
    EXPECT_FALSE(err);
    EXPECT_EQ(n, data.size());
    ASSERT_EQ(dst.Len(), data.size() + 4);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), dst.Bytes().begin() + 4));
  }
}

TEST(CopyTest, ReaderErrorIntoBufferKeepsTheBytesReadBeforeIt) {
  const Error broken("read payload: Input/output error");
  FakeReader src(Pattern(1000), broken, 300);
  Buffer dst;
  auto [n, err] = Copy(dst, src);
  EXPECT_EQ(err, broken);
  EXPECT_EQ(n, 1000u);
  EXPECT_EQ(Unread(dst), Pattern(1000));
}

TEST(CopyTest, ReaderToWriterGoesThroughScratchSpace) {
  const Bytes data = Pattern(200000);  // more than one scratch buffer
  FakeReader src(data);
  FakeWriter dst;
  auto [n, err] = Copy(dst, src);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(dst.bytes, data);
  EXPECT_GT(dst.writes.size(), 1u);
}

TEST(CopyTest, ReaderToWriterFaults) {
  const Error broken("read: Input/output error");
  const Error refused("write: Broken pipe");
  {
    SCOPED_TRACE("reader fails after some bytes");
    FakeReader src(Pattern(500), broken, 200);
    FakeWriter dst;
    auto [n, err] = Copy(dst, src);
    EXPECT_EQ(err, broken);
    EXPECT_EQ(n, 500u);
  }
  {
    SCOPED_TRACE("short write stops the copy");
    FakeReader src(Pattern(500), EndOfStream(), 200);
    FakeWriter dst;
    dst.ShortAt(2, 100);
    auto [n, err] = Copy(dst, src);
    EXPECT_EQ(err, ShortWrite());
    EXPECT_EQ(n, 300u) << "the count is what the writer accepted";
    EXPECT_EQ(dst.writes.size(), 2u);
  }
  {
    SCOPED_TRACE("writer error stops the copy");
    FakeReader src(Pattern(500), EndOfStream(), 200);
    FakeWriter dst;
    dst.FailFrom(2, refused);
    auto [n, err] = Copy(dst, src);
    EXPECT_EQ(err, refused);
    EXPECT_EQ(n, 200u);
    EXPECT_EQ(src.reads(), 2);
  }
}

// A source that keeps answering nothing is given up on after
// kMaxEmptyReads reads in a row, whether it drains into a Buffer or moves
// through scratch space; one that makes progress in between is not.
TEST(CopyTest, ReaderThatMakesNoProgressIsGivenUpOn) {
  for (bool into_buffer : {true, false}) {
    SCOPED_TRACE(into_buffer ? "into a Buffer" : "through scratch space");
    Buffer buffer;
    FakeWriter writer;
    Writer& dst = into_buffer ? static_cast<Writer&>(buffer) : writer;

    StallingReader stuck = StallingReader::Stuck();
    auto [n, err] = Copy(dst, stuck);
    EXPECT_EQ(err, NoProgress());
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(stuck.reads(), kMaxEmptyReads);

    StallingReader slow(kMaxEmptyReads - 1, 3);
    auto [m, slow_err] = Copy(dst, slow);
    EXPECT_FALSE(slow_err) << slow_err.message();
    EXPECT_EQ(m, 3u);
  }
  EXPECT_THAT(NoProgress().message(), ::testing::HasSubstr("no progress"));
}

// A read count larger than the span offered cannot be true: taken at its
// word, it would keep bytes the reader never wrote. The lie fails the copy,
// whether it comes at the first read or after good ones, and none of its
// bytes are counted or kept.
TEST(CopyTest, ReaderClaimingMoreThanItWasOfferedFailsTheCopy) {
  struct Into {
    const char* name;
    // Copies src into a destination that starts with `head`; returns the
    // copy's result and every byte the destination then holds.
    std::function<std::tuple<std::uint64_t, Error, Bytes>(Reader&, const Bytes& head)> copy;
  };
  const Into intos[] = {
      {"Buffer::ReadFrom",
       [](Reader& src, const Bytes& head) {
         Buffer dst(head);
         auto [n, err] = dst.ReadFrom(src);
         return std::tuple(n, err, Unread(dst));
       }},
      {"Copy onto a plain writer",
       [](Reader& src, const Bytes& head) {
         FakeWriter dst;
         (void)dst.Write(head);
         auto [n, err] = Copy(dst, src);
         return std::tuple(n, err, dst.bytes);
       }},
      {"CopyBuffered with a limit",
       [](Reader& src, const Bytes& head) {
         Buffer dst(head);
         auto [n, err] = CopyBuffered(dst, src, 1500);
         return std::tuple(n, err, Unread(dst));
       }},
  };
  struct Case {
    const char* name;
    std::size_t chunk;  // the most the reader yields a read
    int lie_at;
  };
  const Case cases[] = {
      {"at the first read, one byte in", 1, 1},
      {"at the third read", 100, 3},
  };
  const Bytes head = {'h', 'e', 'a', 'd'};
  const Bytes data = Pattern(1000);
  for (const Into& into : intos) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(into.name) + ", " + c.name);
      FakeReader src(data, EndOfStream(), c.chunk);
      src.OverclaimAt(c.lie_at);
      auto [n, err, held] = into.copy(src, head);
      EXPECT_EQ(src.reads(), c.lie_at) << "read on after the lie";
      const std::size_t offered = src.offered.at(c.lie_at - 1);
      EXPECT_EQ(err.message(), "the reader returned " + std::to_string(offered + 1) +
                                   " bytes for a buffer of " + std::to_string(offered));
      const std::size_t good = (c.lie_at - 1) * c.chunk;
      EXPECT_EQ(n, good);
      Bytes want = head;
      want.insert(want.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(good));
      EXPECT_EQ(held, want);
    }
  }
}

// The low `width` bytes, least significant first, and nothing past them.
TEST(LittleEndianTest, StoreLeavesTheLowBytesLeastSignificantFirst) {
  constexpr std::uint8_t u = 0xee;  // untouched
  struct Case {
    int width;
    void (*store)(std::uint8_t*, std::uint64_t);
    std::uint64_t value;
    Bytes want;
  };
  const Case cases[] = {
      {2, StoreLittleEndian<2>, 0x0807060504030201, {0x01, 0x02, u, u, u, u, u, u, u, u}},
      {4, StoreLittleEndian<4>, 0x41544144, {'D', 'A', 'T', 'A', u, u, u, u, u, u}},
      {8, StoreLittleEndian<8>, 0x0807060504030201, {1, 2, 3, 4, 5, 6, 7, 8, u, u}},
      {8, StoreLittleEndian<8>, 574, {0x3e, 0x02, 0, 0, 0, 0, 0, 0, u, u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + ", value " + std::to_string(c.value));
    Bytes out(10, u);
    c.store(out.data(), c.value);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace kalvo::platform
