// The writer object: a container is staged whole in a temporary file and
// only then appended to the target, so the target never sees a container
// that is still being produced.
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "pkg/platform/file.h"
#include "pkg/platform/temp_file.h"
#include "pkg/storage/torvel/v1/torvel.h"
#include "pkg/storage/torvel/v1/torvel_internal.h"

namespace kalvo::torvel::v1 {

namespace {

using platform::Error;

constexpr char kStagingPrefix[] = "kalvo-staging";

// Removes the staging file by name when the call ends, on every path. It is
// declared after the staging File, whose name it refers to, so the name goes
// while the file is still open, and after the object's lock, so it goes
// before the lock is released.
class StagingRemover {
 public:
  explicit StagingRemover(const platform::File& staging) : name_(staging.Name()) {}
  StagingRemover(const StagingRemover&) = delete;
  StagingRemover& operator=(const StagingRemover&) = delete;
  // A failed removal leaves a stray file behind but changes no result.
  ~StagingRemover() { (void)platform::Remove(name_); }

 private:
  const std::string& name_;
};

// The staging file as the section writers see it, counting what it takes:
// the append then copies exactly the staged bytes and needs no call to find
// the file's end.
class CountingWriter final : public platform::Writer {
 public:
  explicit CountingWriter(platform::Writer& dst) : dst_(dst) {}
  std::pair<std::size_t, Error> Write(std::span<const std::uint8_t> p) override {
    auto result = dst_.Write(p);
    count_ += result.first;
    return result;
  }
  std::uint64_t count() const { return count_; }

 private:
  platform::Writer& dst_;
  std::uint64_t count_ = 0;
};

// The hold on a File target for the span of one append (File::LockAppend).
// The object's own lock orders the threads that share one Torvel; this one
// orders every writer of the file, through any object, open or process, so
// that no two appends interleave and a truncate-back cuts off only its own
// bytes.
class AppendLock {
 public:
  explicit AppendLock(platform::ReadWriteSeeker& target)
      : file_(platform::AsFinal<platform::File>(target)) {}
  AppendLock(const AppendLock&) = delete;
  AppendLock& operator=(const AppendLock&) = delete;
  ~AppendLock() {
    if (held_) file_->UnlockAppend();
  }

  Error Take() {
    if (file_ == nullptr) return Error();
    Error err = file_->LockAppend();
    held_ = !err;
    return err;
  }

  // The target as a File when it is one, for the truncate-back.
  platform::File* file() const { return file_; }

 private:
  platform::File* file_;
  bool held_ = false;
};

// Seeks the target to its end and copies the staged container there. A torn
// container at the end of a stream would sit in front of every later
// append, so a failed copy takes its bytes back where the target can be
// truncated; the copy's error stays the result.
Error Append(platform::ReadWriteSeeker& target, platform::File& staging, std::uint64_t staged) {
  AppendLock lock(target);
  if (auto err = lock.Take()) return err;

  auto [old_end, seek_err] = target.Seek(0, platform::Whence::kEnd);
  if (seek_err) return seek_err;
  if (auto [pos, err] = staging.Seek(0, platform::Whence::kStart); err) return err;

  auto [copied, copy_err] = platform::CopyN(target, staging, staged);
  if (copy_err) {
    if (platform::File* file = lock.file()) {
      if (!file->Truncate(old_end)) (void)file->Seek(old_end, platform::Whence::kStart);
    }
    return copy_err;
  }
  return Error();
}

}  // namespace

namespace internal {

Error CheckGobHeaderLen(std::uint64_t len) {
  if (len <= std::numeric_limits<std::uint32_t>::max()) return Error();
  return Error("gob header of " + std::to_string(len) +
               " bytes is too long for its 32-bit length field");
}

std::pair<TorvelFormat, Error> FillTorvelFormat(std::span<const std::uint8_t> gobBytes,
                                                platform::Reader* data) {
  if (auto err = CheckGobHeaderLen(gobBytes.size())) return {TorvelFormat{}, err};
  TorvelFormat torvelFormat = TorvelFormatTemplate;
  torvelFormat.BlockStart = MagicKVLO;
  torvelFormat.GobHeaderLen = static_cast<std::uint32_t>(gobBytes.size());
  torvelFormat.GobHeader = gobBytes;
  torvelFormat.BlockData = MagicDATA;
  torvelFormat.Data = data;
  torvelFormat.BlockEnd = MagicOLVK;
  return {torvelFormat, Error()};
}

}  // namespace internal

Torvel NewTorvel(platform::ReadWriteSeeker& file) {
  return Torvel(file, std::make_shared<std::shared_mutex>());
}

Error Torvel::Write(GobHeader gobHeader, platform::Reader& object) const {
  std::unique_lock lock(*mutex);

  auto [gobBytes, err] = WriteGob(std::move(gobHeader));
  if (err) return err;
  auto [torvelFormat, fill_err] = internal::FillTorvelFormat(gobBytes.Bytes(), &object);
  if (fill_err) return fill_err;

  auto [tempBuffer, create_err] = platform::CreateTemp("", kStagingPrefix);
  if (create_err) return create_err;
  StagingRemover remover(tempBuffer);

  CountingWriter staged(tempBuffer);
  if (auto e = WriteBegin(staged, torvelFormat)) return e;
  if (auto e = WriteData(staged, torvelFormat)) return e;
  if (auto e = WriteEnd(staged, torvelFormat)) return e;

  return Append(*file, tempBuffer, staged.count());
}

}  // namespace kalvo::torvel::v1
