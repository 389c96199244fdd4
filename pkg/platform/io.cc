#include "pkg/platform/io.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace kalvo::platform {

namespace {

// The least free space ReadFrom offers a reader, so that a reader that
// yields little at a time does not make the buffer grow by a few bytes.
constexpr std::size_t kMinRead = 512;

// A reader that reports more bytes than the span it was handed is broken:
// the surplus was never written anywhere, and counting it would pass on
// whatever memory lay behind the bytes it did fill.
Error OverlongRead(std::size_t n, std::size_t offered) {
  return Error("the reader returned " + std::to_string(n) + " bytes for a buffer of " +
               std::to_string(offered));
}

}  // namespace

Buffer::Buffer(std::span<const std::uint8_t> bytes) { (void)Write(bytes); }

Buffer::Buffer(std::string_view text)
    : Buffer(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                           text.size())) {}

Buffer::Buffer(const Buffer& other) : Buffer(other.Bytes()) {}

Buffer& Buffer::operator=(const Buffer& other) {
  if (this != &other) {
    Buffer copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::move(other.data_)), cap_(other.cap_), off_(other.off_), end_(other.end_) {
  other.cap_ = other.off_ = other.end_ = 0;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    data_ = std::move(other.data_);
    cap_ = other.cap_;
    off_ = other.off_;
    end_ = other.end_;
    other.cap_ = other.off_ = other.end_ = 0;
  }
  return *this;
}

std::span<const std::uint8_t> Buffer::Bytes() const { return {data_.get() + off_, end_ - off_}; }

std::size_t Buffer::Len() const { return end_ - off_; }

void Buffer::Reserve(std::size_t n) { Grow(n); }

void Buffer::Grow(std::size_t n) {
  if (n <= cap_ - end_) return;
  const std::size_t unread = Len();
  if (n > std::numeric_limits<std::size_t>::max() / 2 - unread) throw std::bad_alloc();
  // Sliding the unread bytes to the front is cheaper than new storage when
  // they fill at most half of it together with the new bytes; that bound
  // keeps the cost of sliding proportional to the bytes written.
  if (unread + n <= cap_ / 2) {
    if (unread != 0) std::memmove(data_.get(), data_.get() + off_, unread);
  } else {
    const std::size_t cap = std::max(2 * cap_, unread + n);
    auto data = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (unread != 0) std::memcpy(data.get(), data_.get() + off_, unread);
    data_ = std::move(data);
    cap_ = cap;
  }
  off_ = 0;
  end_ = unread;
}

std::pair<std::size_t, Error> Buffer::Read(std::span<std::uint8_t> p) {
  if (p.empty()) return {0, Error()};
  if (Len() == 0) {
    off_ = end_ = 0;
    return {0, EndOfStream()};
  }
  const std::size_t n = std::min(p.size(), Len());
  std::memcpy(p.data(), data_.get() + off_, n);
  off_ += n;
  return {n, Error()};
}

std::pair<std::size_t, Error> Buffer::Write(std::span<const std::uint8_t> p) {
  if (p.empty()) return {0, Error()};
  // p may view this buffer's own storage (a Copy of a buffer onto itself),
  // which growing would move or overwrite: take the bytes out first.
  const std::uint8_t* base = data_.get();
  if (base != nullptr && std::less_equal<>()(base, p.data()) &&
      std::less<>()(p.data(), base + cap_)) {
    const std::vector<std::uint8_t> copy(p.begin(), p.end());
    return Write(copy);
  }
  if (Len() == 0) off_ = end_ = 0;
  Grow(p.size());
  std::memcpy(data_.get() + end_, p.data(), p.size());
  end_ += p.size();
  return {p.size(), Error()};
}

std::pair<std::uint64_t, Error> Buffer::WriteTo(Writer& dst) {
  const std::size_t n = Len();
  if (n == 0) return {0, Error()};
  auto [m, err] = dst.Write(Bytes());
  m = std::min(m, n);  // a writer claiming more than it was offered took it all
  off_ += m;
  if (err) return {m, err};
  if (m != n) return {m, ShortWrite()};
  return {m, Error()};
}

std::pair<std::uint64_t, Error> Buffer::ReadFrom(Reader& src) {
  std::uint64_t total = 0;
  for (int empty_reads = 0;;) {
    Grow(kMinRead);
    const std::span<std::uint8_t> free(data_.get() + end_, cap_ - end_);
    auto [m, err] = src.Read(free);
    if (m > free.size()) return {total, OverlongRead(m, free.size())};
    end_ += m;
    total += m;
    if (err == EndOfStream()) return {total, Error()};
    if (err) return {total, err};
    empty_reads = m == 0 ? empty_reads + 1 : 0;
    if (empty_reads == kMaxEmptyReads) return {total, NoProgress()};
  }
}

const Error& ShortWrite() {
  static const Error kShortWrite("short write");
  return kShortWrite;
}

const Error& NoProgress() {
  static const Error kNoProgress("the reader makes no progress: " + std::to_string(kMaxEmptyReads) +
                                 " reads in a row returned no bytes and no error");
  return kNoProgress;
}

std::pair<std::uint64_t, Error> Copy(Writer& dst, Reader& src) {
  if (auto* from = dynamic_cast<WriterTo*>(&src)) return from->WriteTo(dst);
  if (auto* into = dynamic_cast<ReaderFrom*>(&dst)) return into->ReadFrom(src);

  return CopyBuffered(dst, src);
}

std::pair<std::uint64_t, Error> CopyBuffered(Writer& dst, Reader& src, std::uint64_t limit) {
  std::uint8_t scratch[kCopyBufferSize];
  std::uint64_t written = 0;
  for (int empty_reads = 0; written < limit;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBufferSize, limit - written));
    auto [nr, read_err] = src.Read({scratch, want});
    if (nr > want) return {written, OverlongRead(nr, want)};
    if (nr > 0) {
      auto [nw, write_err] = dst.Write({scratch, nr});
      nw = std::min(nw, nr);
      written += nw;
      if (write_err) return {written, write_err};
      if (nw != nr) return {written, ShortWrite()};
    }
    if (read_err == EndOfStream()) return {written, Error()};
    if (read_err) return {written, read_err};
    empty_reads = nr == 0 ? empty_reads + 1 : 0;
    if (empty_reads == kMaxEmptyReads) return {written, NoProgress()};
  }
  return {written, Error()};
}

}  // namespace kalvo::platform
