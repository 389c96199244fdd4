#include "pkg/platform/io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/platform/little_endian.h"

namespace kalvo::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

Bytes Unread(const Buffer& b) { return Bytes(b.Bytes().begin(), b.Bytes().end()); }

// A writer whose every write is decided by a function of the write's index
// and size (returning the count it accepts and its error); it keeps the
// accepted bytes and the size of each write offered.
class ScriptedWriter final : public Writer {
 public:
  using Script = std::function<std::pair<std::size_t, Error>(int index, std::size_t size)>;
  explicit ScriptedWriter(Script script = {}) : script_(std::move(script)) {}

  std::pair<std::size_t, Error> Write(std::span<const std::uint8_t> p) override {
    const int index = static_cast<int>(sizes.size());
    sizes.push_back(p.size());
    auto result = script_ ? script_(index, p.size()) : std::pair<std::size_t, Error>{p.size(), {}};
    accepted.insert(accepted.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(result.first));
    return result;
  }

  std::vector<std::size_t> sizes;
  Bytes accepted;

 private:
  Script script_;
};

// A plain reader (neither WriterTo nor a Buffer) that yields data at most
// `chunk` bytes a read, then ends with `end` (EndOfStream() by default).
// With `eof_with_last` the last bytes come together with the end.
class ChunkReader final : public Reader {
 public:
  ChunkReader(Bytes data, std::size_t chunk, Error end = EndOfStream(), bool eof_with_last = false)
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)), eof_with_last_(eof_with_last) {}

  std::pair<std::size_t, Error> Read(std::span<std::uint8_t> p) override {
    ++reads;
    const std::size_t n = std::min({p.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, p.begin());
    pos_ += n;
    if (pos_ == data_.size() && (n == 0 || eof_with_last_)) return {n, end_};
    return {n, Error()};
  }

  int reads = 0;

 private:
  Bytes data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  Error end_;
  bool eof_with_last_;
};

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

  Buffer moved(std::move(b));
  EXPECT_THAT(Unread(moved), ElementsAre('c', 'd', 'e', 'f'));
  EXPECT_EQ(b.Len(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  (void)b.Write(Bytes{'x'});
  EXPECT_THAT(Unread(b), ElementsAre('x'));
}

TEST(BufferTest, WritingItsOwnBytesAppendsACopy) {
  Buffer b(std::string_view("abc"));
  (void)b.Write(b.Bytes());
  EXPECT_THAT(Unread(b), ElementsAreArray(Bytes{'a', 'b', 'c', 'a', 'b', 'c'}));
}

TEST(CopyTest, BufferSourceReachesTheWriterInOneWriteAndIsConsumed) {
  const Bytes data = Pattern(200000);
  Buffer src(data);
  ScriptedWriter dst;
  auto [n, err] = Copy(dst, src);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, data.size());
  EXPECT_THAT(dst.sizes, ElementsAre(data.size()));
  EXPECT_EQ(dst.accepted, data);
  EXPECT_EQ(src.Len(), 0u);
}

TEST(CopyTest, EmptyBufferSourceMakesNoWrite) {
  Buffer src;
  ScriptedWriter dst;
  auto [n, err] = Copy(dst, src);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(dst.sizes.empty());
}

TEST(CopyTest, WriterFaultsFromABufferSource) {
  const Error disk_full("write staging: No space left on device");
  struct Case {
    const char* name;
    ScriptedWriter::Script script;
    std::uint64_t want_count;
    Error want_err;
  };
  const Case cases[] = {
      {"short without error", [](int, std::size_t size) { return std::pair{size - 3, Error()}; }, 7,
       ShortWrite()},
      {"error after some bytes", [&](int, std::size_t) { return std::pair{std::size_t{4}, disk_full}; },
       4, disk_full},
      {"error at once", [&](int, std::size_t) { return std::pair{std::size_t{0}, disk_full}; }, 0,
       disk_full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer src(std::string_view("0123456789"));
    ScriptedWriter dst(c.script);
    auto [n, err] = Copy(dst, src);
    EXPECT_EQ(n, c.want_count);
    EXPECT_EQ(err, c.want_err) << err.message();
    EXPECT_EQ(dst.sizes.size(), 1u);
    EXPECT_EQ(src.Len(), 10 - c.want_count) << "only what the writer took is consumed";
  }
  EXPECT_EQ(ShortWrite().message(), "short write");
}

TEST(CopyTest, ReaderIntoBufferKeepsEveryByte) {
  const Bytes data = Pattern(300001);
  for (bool eof_with_last : {false, true}) {
    SCOPED_TRACE(eof_with_last);
    ChunkReader src(data, 4093, EndOfStream(), eof_with_last);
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
  ChunkReader src(Pattern(1000), 300, broken);
  Buffer dst;
  auto [n, err] = Copy(dst, src);
  EXPECT_EQ(err, broken);
  EXPECT_EQ(n, 1000u);
  EXPECT_EQ(Unread(dst), Pattern(1000));
}

TEST(CopyTest, ReaderToWriterGoesThroughScratchSpace) {
  const Bytes data = Pattern(200000);  // more than one scratch buffer
  ChunkReader src(data, 1 << 20);
  ScriptedWriter dst;
  auto [n, err] = Copy(dst, src);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(dst.accepted, data);
  EXPECT_GT(dst.sizes.size(), 1u);
}

TEST(CopyTest, ReaderToWriterFaults) {
  const Error broken("read: Input/output error");
  const Error refused("write: Broken pipe");
  {
    SCOPED_TRACE("reader fails after some bytes");
    ChunkReader src(Pattern(500), 200, broken);
    ScriptedWriter dst;
    auto [n, err] = Copy(dst, src);
    EXPECT_EQ(err, broken);
    EXPECT_EQ(n, 500u);
  }
  {
    SCOPED_TRACE("short write stops the copy");
    ChunkReader src(Pattern(500), 200);
    ScriptedWriter dst([](int index, std::size_t size) {
      return std::pair{index == 1 ? size / 2 : size, Error()};
    });
    auto [n, err] = Copy(dst, src);
    EXPECT_EQ(err, ShortWrite());
    EXPECT_EQ(n, 300u) << "the count is what the writer accepted";
    EXPECT_EQ(dst.sizes.size(), 2u);
  }
  {
    SCOPED_TRACE("writer error stops the copy");
    ChunkReader src(Pattern(500), 200);
    ScriptedWriter dst([&](int index, std::size_t size) {
      return index == 0 ? std::pair{size, Error()} : std::pair{std::size_t{0}, refused};
    });
    auto [n, err] = Copy(dst, src);
    EXPECT_EQ(err, refused);
    EXPECT_EQ(n, 200u);
    EXPECT_EQ(src.reads, 2);
  }
}

// Yields one byte after every `empty` reads that return nothing and no
// error, `bytes` times, then ends.
class StallingReader final : public Reader {
 public:
  StallingReader(int empty, int bytes) : empty_(empty), bytes_(bytes) {}
  std::pair<std::size_t, Error> Read(std::span<std::uint8_t> p) override {
    ++reads;
    if (reads > 100000) return {0, Error("never stopped")};
    if (bytes_ == 0) return {0, EndOfStream()};
    if (stalled_ < empty_) {
      ++stalled_;
      return {0, Error()};
    }
    stalled_ = 0;
    --bytes_;
    p[0] = 'x';
    return {1, Error()};
  }
  int reads = 0;

 private:
  int empty_, bytes_, stalled_ = 0;
};

// A source that keeps answering nothing is given up on after
// kMaxEmptyReads reads in a row, whether it drains into a Buffer or moves
// through scratch space; one that makes progress in between is not.
TEST(CopyTest, ReaderThatMakesNoProgressIsGivenUpOn) {
  for (bool into_buffer : {true, false}) {
    SCOPED_TRACE(into_buffer ? "into a Buffer" : "through scratch space");
    Buffer buffer;
    ScriptedWriter writer;
    Writer& dst = into_buffer ? static_cast<Writer&>(buffer) : writer;

    StallingReader stuck(kMaxEmptyReads * 1000, 1);
    auto [n, err] = Copy(dst, stuck);
    EXPECT_EQ(err, NoProgress());
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(stuck.reads, kMaxEmptyReads);

    StallingReader slow(kMaxEmptyReads - 1, 3);
    auto [m, slow_err] = Copy(dst, slow);
    EXPECT_FALSE(slow_err) << slow_err.message();
    EXPECT_EQ(m, 3u);
  }
  EXPECT_THAT(NoProgress().message(), ::testing::HasSubstr("no progress"));
}

TEST(LittleEndianTest, EachValueIsOneWriteOfItsBytesLeastSignificantFirst) {
  ScriptedWriter w;
  ASSERT_FALSE(PutU16(w, 0x0102));
  ASSERT_FALSE(PutU32(w, 0x41544144));
  ASSERT_FALSE(PutU64(w, 0x0807060504030201));
  ASSERT_FALSE(PutU64(w, 574));
  ASSERT_FALSE(PutBytes(w, Bytes{0xde, 0xad}));
  EXPECT_THAT(w.sizes, ElementsAre(2, 4, 8, 8, 2));
  EXPECT_THAT(w.accepted, ElementsAreArray(Bytes{
                              0x02, 0x01,                                      //
                              'D', 'A', 'T', 'A',                              //
                              1, 2, 3, 4, 5, 6, 7, 8,                          //
                              0x3e, 0x02, 0, 0, 0, 0, 0, 0,                    //
                              0xde, 0xad}));
}

TEST(LittleEndianTest, WriterErrorIsReturnedUnchanged) {
  const Error refused("write: Broken pipe");
  ScriptedWriter w([&](int, std::size_t) { return std::pair{std::size_t{0}, refused}; });
  EXPECT_EQ(PutU16(w, 1), refused);
  EXPECT_EQ(PutU32(w, 1), refused);
  EXPECT_EQ(PutU64(w, 1), refused);
  EXPECT_EQ(PutBytes(w, Bytes{1}), refused);
}

}  // namespace
}  // namespace kalvo::platform
