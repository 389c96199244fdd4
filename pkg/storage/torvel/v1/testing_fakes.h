// Fault-injecting stand-ins for the target and the payload of the container
// writer, for tests only. Header-only; not thread-safe.
#ifndef KALVO_PKG_STORAGE_TORVEL_V1_TESTING_FAKES_H_
#define KALVO_PKG_STORAGE_TORVEL_V1_TESTING_FAKES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "pkg/platform/error.h"
#include "pkg/platform/io.h"

namespace kalvo::torvel::v1::fakes {

// A target that keeps what it accepts and the size of every write offered
// to it, and can be told to misbehave:
//  - FailFrom(k, err): write k (counted from 1) and every later one accept
//    nothing and return err;
//  - ShortAt(k, n): write k accepts only its first n bytes and reports no
//    error, as a faulty writer would.
class FakeWriter final : public platform::Writer {
 public:
  FakeWriter& FailFrom(int k, platform::Error err) {
    fail_from_ = k;
    error_ = std::move(err);
    return *this;
  }
  FakeWriter& ShortAt(int k, std::size_t n) {
    short_at_ = k;
    short_len_ = n;
    return *this;
  }

  std::pair<std::size_t, platform::Error> Write(std::span<const std::uint8_t> p) override {
    writes.push_back(p.size());
    const int k = static_cast<int>(writes.size());
    if (fail_from_ != 0 && k >= fail_from_) return {0, error_};
    const std::size_t n = k == short_at_ ? std::min(short_len_, p.size()) : p.size();
    bytes.insert(bytes.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
    return {n, platform::Error()};
  }

  // The size of every write offered, in order, refused ones included.
  std::vector<std::size_t> writes;
  // Every byte accepted, in order.
  std::vector<std::uint8_t> bytes;

 private:
  int fail_from_ = 0;
  platform::Error error_;
  int short_at_ = 0;
  std::size_t short_len_ = 0;
};

// A payload that is a plain Reader (not a Buffer, so a copy cannot take a
// shortcut): yields data at most `chunk` bytes a read, then returns `end`
// on every read. With the default end it is a well-behaved stream; with
// another error it is a reader that fails after data.size() bytes.
class FakeReader final : public platform::Reader {
 public:
  explicit FakeReader(std::vector<std::uint8_t> data,
                      platform::Error end = platform::EndOfStream(),
                      std::size_t chunk = std::numeric_limits<std::size_t>::max())
      : data_(std::move(data)), end_(std::move(end)), chunk_(chunk) {}

  std::pair<std::size_t, platform::Error> Read(std::span<std::uint8_t> p) override {
    const std::size_t n = std::min({p.size(), chunk_, data_.size() - pos_});
    if (n == 0 && !p.empty()) return {0, end_};
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, p.begin());
    pos_ += n;
    return {n, platform::Error()};
  }

  // The number of bytes yielded so far.
  std::size_t consumed() const { return pos_; }

 private:
  std::vector<std::uint8_t> data_;
  platform::Error end_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace kalvo::torvel::v1::fakes

#endif  // KALVO_PKG_STORAGE_TORVEL_V1_TESTING_FAKES_H_
