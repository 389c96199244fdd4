// Byte streams: the reader, writer and seeker interfaces, an in-memory
// buffer that is both, and the stream copy.
//
// The contracts follow the usual stream rules:
//  - Read fills up to p.size() bytes and returns how many it filled. At the
//    end of the stream it returns EndOfStream() (possibly together with the
//    last bytes). A read into an empty span returns 0 and no error.
//  - Write takes all of p or reports why not: a count below p.size() always
//    comes with an error, except from a faulty writer, which Copy catches.
//  - None of the interfaces is thread-safe unless an implementation says so.
#ifndef KALVO_PKG_PLATFORM_IO_H_
#define KALVO_PKG_PLATFORM_IO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "pkg/platform/error.h"

namespace kalvo::platform {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::pair<std::size_t, Error> Read(std::span<std::uint8_t> p) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::pair<std::size_t, Error> Write(std::span<const std::uint8_t> p) = 0;
};

enum class Whence { kStart, kCurrent, kEnd };

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves the position to offset relative to whence; returns the new
  // position from the start.
  virtual std::pair<std::int64_t, Error> Seek(std::int64_t offset, Whence whence) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to p.size() bytes at offset off without moving any position.
  // A count below p.size() comes with an error (EndOfStream() at the end).
  virtual std::pair<std::size_t, Error> ReadAt(std::span<std::uint8_t> p, std::int64_t off) = 0;
};

// A readable, writable and seekable stream, such as an open file.
class ReadWriteSeeker : public Reader, public Writer, public Seeker {};

// The stream as a T when it is one, else null: what a dynamic_cast answers,
// at the cost of one type compare instead of a walk of the class hierarchy.
// T must be final, for only then is every T exactly of type T.
template <class T, class Base>
T* AsFinal(Base& stream) {
  static_assert(std::is_final_v<T> && std::is_base_of_v<Base, T>);
  return typeid(stream) == typeid(T) ? static_cast<T*>(&stream) : nullptr;
}

// A source that can hand all of its bytes to a writer itself, in fewer or
// larger writes than a generic copy would make. Copy prefers it.
class WriterTo {
 public:
  virtual ~WriterTo() = default;
  virtual std::pair<std::uint64_t, Error> WriteTo(Writer& dst) = 0;
};

// A destination that can drain a reader itself. Copy uses it when the
// source is not a WriterTo.
class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  virtual std::pair<std::uint64_t, Error> ReadFrom(Reader& src) = 0;
};

// Growable in-memory bytes with a read position. Writes append and never
// fail (running out of memory ends the process). Reads consume from the
// front. Copying a Buffer copies its unread bytes; a moved-from Buffer is
// empty. Not thread-safe.
//
// Storage grows geometrically (never below what a single write needs), and
// bytes read from a Reader land directly in the free space behind the
// unread bytes, so a Copy into a Buffer copies each byte once.
class Buffer final : public Reader, public Writer, public WriterTo, public ReaderFrom {
 public:
  Buffer() = default;
  explicit Buffer(std::span<const std::uint8_t> bytes);
  explicit Buffer(std::string_view text);
  Buffer(const Buffer& other);
  Buffer& operator=(const Buffer& other);
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  ~Buffer() override = default;

  // The unread bytes. Valid until the next call that changes the buffer.
  std::span<const std::uint8_t> Bytes() const;
  // The number of unread bytes.
  std::size_t Len() const;
  // Makes room for n more bytes without a later reallocation.
  void Reserve(std::size_t n);

  // At the end of the unread bytes: 0 and EndOfStream() (0 and no error for
  // an empty p).
  std::pair<std::size_t, Error> Read(std::span<std::uint8_t> p) override;
  // Appends all of p; p may point into this buffer.
  std::pair<std::size_t, Error> Write(std::span<const std::uint8_t> p) override;
  // Hands every unread byte to dst in one write (no write when there are
  // none) and consumes what dst took. A count below the offer without an
  // error gives ShortWrite().
  std::pair<std::uint64_t, Error> WriteTo(Writer& dst) override;
  // Appends everything src yields up to its end; returns the count appended
  // and src's first error other than EndOfStream(), or NoProgress() after
  // kMaxEmptyReads reads in a row that yield nothing. A read that reports
  // more bytes than the space it was offered fails with "the reader returned
  // N bytes for a buffer of M", and none of its bytes count. Bytes read
  // before an error stay in the buffer.
  std::pair<std::uint64_t, Error> ReadFrom(Reader& src) override;

 private:
  // Ensures room for n bytes after end_, moving the unread bytes to the
  // front of new storage when it has to grow.
  void Grow(std::size_t n);

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t cap_ = 0;  // size of data_
  std::size_t off_ = 0;  // first unread byte
  std::size_t end_ = 0;  // one past the last unread byte
};

// The error of a writer that took fewer bytes than offered without saying
// why ("short write").
const Error& ShortWrite();

// Moves everything src yields, up to its end, onto dst. Returns the number of
// bytes moved and the first error other than the end of src. A write that
// takes fewer bytes than offered without an error fails with ShortWrite();
// a source that yields nothing, without an error, kMaxEmptyReads times in a
// row fails with NoProgress(), and a read that reports more bytes than it
// was offered fails as Buffer::ReadFrom says, before anything of it is
// written.
// A WriterTo source, such as a Buffer, hands its bytes over itself (a Buffer
// in one write); otherwise a ReaderFrom destination drains the source;
// otherwise bytes move through a fixed-size scratch buffer.
std::pair<std::uint64_t, Error> Copy(Writer& dst, Reader& src);

// Copy's last resort, for callers that must not hand the work to a WriterTo
// or ReaderFrom: reads of up to kCopyBufferSize bytes into a scratch buffer
// on the stack, each followed by one write of what was read. Same results
// and errors as Copy. With a limit it stops once limit bytes have moved,
// reading no further than that.
std::pair<std::uint64_t, Error> CopyBuffered(Writer& dst, Reader& src,
                                             std::uint64_t limit = UINT64_MAX);

// A reader that keeps returning no bytes and no error would hold a copy in
// its loop for ever. Copy and Buffer::ReadFrom give up after this many such
// reads in a row, with NoProgress().
inline constexpr int kMaxEmptyReads = 100;
const Error& NoProgress();

// The scratch space of a buffered copy: large enough that a long copy makes
// few system calls, small enough to live on the stack and to stay in the
// cache between the read and the write. It lives on the stack because the
// allocator hands a heap block this large back to the system on every free,
// so every copy would map fresh pages again.
inline constexpr std::size_t kCopyBufferSize = 64 * 1024;

}  // namespace kalvo::platform

#endif  // KALVO_PKG_PLATFORM_IO_H_
