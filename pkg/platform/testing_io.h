// Test doubles for the stream interfaces: writers and in-memory streams that
// record what they are offered and fail on command, and readers that yield
// in small pieces, fail, throw, stall or claim more than they were offered.
// Built into tests only; header-only, not installed, not thread-safe.
//
// The readers are plain Readers (no WriterTo, no Buffer), so a copy from
// them takes no shortcut; the writers are plain Writers (no ReaderFrom).
#ifndef KALVO_PKG_PLATFORM_TESTING_IO_H_
#define KALVO_PKG_PLATFORM_TESTING_IO_H_

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pkg/platform/error.h"
#include "pkg/platform/io.h"

namespace kalvo::platform::testing_io {

// The faults a fake can be told to make on its writes, and the record of
// what it was offered. Faults may be combined; FailFrom wins over the others.
class WriteFaults {
 public:
  // Write k (counted from 1) and every later one take nothing and return err.
  WriteFaults& FailFrom(int k, Error err) {
    fail_from_ = k;
    fail_error_ = std::move(err);
    return *this;
  }
  // Write k takes only its first n bytes and reports no error, as a faulty
  // writer would.
  WriteFaults& ShortAt(int k, std::size_t n) {
    short_at_ = k;
    short_len_ = n;
    return *this;
  }
  // The writes take `total` bytes in all, as a device that fills up: the
  // write that would go past takes what is left and returns err, and so does
  // every later one.
  WriteFaults& FailAfter(std::size_t total, Error err) {
    room_ = total;
    full_error_ = std::move(err);
    return *this;
  }

  // The size of every write offered, in order, refused ones included.
  std::vector<std::size_t> writes;

 protected:
  // Records a write of `size` bytes; returns how many of them it takes and
  // its error.
  std::pair<std::size_t, Error> Offer(std::size_t size) {
    writes.push_back(size);
    const int k = static_cast<int>(writes.size());
    if (fail_from_ != 0 && k >= fail_from_) return {0, fail_error_};
    std::size_t n = k == short_at_ ? std::min(short_len_, size) : size;
    Error err;
    if (n > room_) {
      n = room_;
      err = full_error_;
    }
    room_ -= n;
    return {n, err};
  }

 private:
  int fail_from_ = 0;
  Error fail_error_;
  int short_at_ = 0;
  std::size_t short_len_ = 0;
  std::size_t room_ = std::numeric_limits<std::size_t>::max();
  Error full_error_;
};

// A writer that keeps every byte it takes, in order. Takes all it is offered
// unless told otherwise (WriteFaults).
class FakeWriter final : public Writer, public WriteFaults {
 public:
  std::pair<std::size_t, Error> Write(std::span<const std::uint8_t> p) override {
    auto [n, err] = Offer(p.size());
    bytes.insert(bytes.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
    return {n, err};
  }

  // Every byte taken, in order.
  std::vector<std::uint8_t> bytes;
};

// A stream over bytes in memory that reads, writes and seeks like a file but
// is no File, so nothing can truncate it. Writes land at the position,
// overwriting or extending the bytes, and fail as told (WriteFaults); a seek
// fails with the error given to FailSeek.
class MemoryStream final : public ReadWriteSeeker, public WriteFaults {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<std::uint8_t> initial) : bytes(std::move(initial)) {}

  MemoryStream& FailSeek(Error err) {
    seek_error_ = std::move(err);
    return *this;
  }

  std::pair<std::size_t, Error> Read(std::span<std::uint8_t> p) override {
    if (p.empty()) return {0, Error()};
    if (pos >= bytes.size()) return {0, EndOfStream()};
    const std::size_t n = std::min(p.size(), bytes.size() - pos);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, p.begin());
    pos += n;
    return {n, Error()};
  }
  std::pair<std::size_t, Error> Write(std::span<const std::uint8_t> p) override {
    auto [n, err] = Offer(p.size());
    if (bytes.size() < pos + n) bytes.resize(pos + n);
    std::copy_n(p.begin(), n, bytes.begin() + static_cast<std::ptrdiff_t>(pos));
    pos += n;
    return {n, err};
  }
  std::pair<std::int64_t, Error> Seek(std::int64_t offset, Whence whence) override {
    if (seek_error_) return {0, seek_error_};
    const std::int64_t base = whence == Whence::kEnd       ? static_cast<std::int64_t>(bytes.size())
                              : whence == Whence::kCurrent ? static_cast<std::int64_t>(pos)
                                                           : 0;
    pos = static_cast<std::size_t>(base + offset);
    return {static_cast<std::int64_t>(pos), Error()};
  }

  std::vector<std::uint8_t> bytes;
  std::size_t pos = 0;

 private:
  Error seek_error_;
};

// Yields data at most `chunk` bytes a read, then returns `end` on every
// read. With the default end it is a well-behaved stream; with another
// error it is a reader that fails after data.size() bytes.
class FakeReader final : public Reader {
 public:
  explicit FakeReader(std::vector<std::uint8_t> data, Error end = EndOfStream(),
                      std::size_t chunk = std::numeric_limits<std::size_t>::max())
      : data_(std::move(data)), end_(std::move(end)), chunk_(chunk) {}

  // The last bytes come together with `end`, in one read.
  FakeReader& EndWithLastBytes() {
    end_with_last_ = true;
    return *this;
  }
  // Throws std::runtime_error(what) where it would return `end`.
  FakeReader& ThrowAtEnd(std::string what) {
    throw_what_ = std::move(what);
    return *this;
  }
  // Read k (counted from 1) fills what it would but reports one byte more
  // than the span it was offered, as a reader with an off-by-one would; a
  // caller that trusted the count would take bytes past the span's end.
  FakeReader& OverclaimAt(int k) {
    overclaim_at_ = k;
    return *this;
  }

  std::pair<std::size_t, Error> Read(std::span<std::uint8_t> p) override {
    ++reads_;
    offered.push_back(p.size());
    if (p.empty()) return {0, Error()};
    const std::size_t n = std::min({p.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, p.begin());
    pos_ += n;
    const std::size_t claimed = reads_ == overclaim_at_ ? p.size() + 1 : n;
    if (pos_ == data_.size() && (n == 0 || end_with_last_)) {
      if (throw_what_) throw std::runtime_error(*throw_what_);
      return {claimed, end_};
    }
    return {claimed, Error()};
  }

  // The size of every span offered, in order.
  std::vector<std::size_t> offered;

  // The number of bytes yielded so far.
  std::size_t consumed() const { return pos_; }
  // The number of Read calls so far.
  int reads() const { return reads_; }

 private:
  std::vector<std::uint8_t> data_;
  Error end_;
  std::size_t chunk_;
  bool end_with_last_ = false;
  std::optional<std::string> throw_what_;
  int overclaim_at_ = 0;
  std::size_t pos_ = 0;
  int reads_ = 0;
};

// Answers `empty` reads with no bytes and no error before each of its
// `bytes` bytes ('x'), then ends. After kGiveUp reads it fails with an error
// of its own, so that a copy that never gives up on it fails the test
// instead of hanging it.
class StallingReader final : public Reader {
 public:
  static constexpr int kGiveUp = 100000;

  StallingReader(int empty, int bytes) : empty_(empty), bytes_(bytes) {}
  // A reader that never yields a byte, nor an error, nor the end.
  static StallingReader Stuck() { return StallingReader(INT_MAX, 1); }

  std::pair<std::size_t, Error> Read(std::span<std::uint8_t> p) override {
    if (++reads_ > kGiveUp) return {0, Error("never stopped")};
    if (p.empty()) return {0, Error()};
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

  // The number of Read calls so far.
  int reads() const { return reads_; }

 private:
  int empty_, bytes_, stalled_ = 0;
  int reads_ = 0;
};

}  // namespace kalvo::platform::testing_io

#endif  // KALVO_PKG_PLATFORM_TESTING_IO_H_
