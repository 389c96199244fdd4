// The writer object: a container is staged whole in a temporary file and
// only then appended to the target, so the target never sees a container
// that is still being produced.
#include <mutex>
#include <string>
#include <utility>

#include "pkg/platform/file.h"
#include "pkg/platform/temp_file.h"
#include "pkg/storage/torvel/v1/torvel.h"

namespace kalvo::torvel::v1 {

namespace {

constexpr char kStagingPrefix[] = "kalvo-staging";

// Removes the staging file by name when the call ends, on every path. It is
// declared after the staging File, so the name goes while the file is still
// open, and after the lock, so it goes before the lock is released.
class StagingRemover {
 public:
  explicit StagingRemover(std::string name) : name_(std::move(name)) {}
  StagingRemover(const StagingRemover&) = delete;
  StagingRemover& operator=(const StagingRemover&) = delete;
  // A failed removal leaves a stray file behind but changes no result.
  ~StagingRemover() { (void)platform::Remove(name_); }

 private:
  std::string name_;
};

}  // namespace

Torvel NewTorvel(platform::ReadWriteSeeker& file) {
  return Torvel(file, std::make_shared<std::shared_mutex>());
}

platform::Error Torvel::Write(GobHeader gobHeader, platform::Reader& object) const {
  std::unique_lock lock(*mutex);

  auto [gobBytes, err] = WriteGob(std::move(gobHeader));
  if (err) return err;

  TorvelFormat torvelFormat = TorvelFormatTemplate;
  torvelFormat.BlockStart = MagicKVLO;
  torvelFormat.GobHeaderLen = static_cast<std::uint32_t>(gobBytes.Len());
  torvelFormat.GobHeader = gobBytes.Bytes();
  torvelFormat.BlockData = MagicDATA;
  torvelFormat.Data = &object;
  torvelFormat.BlockEnd = MagicOLVK;

  auto [tempBuffer, create_err] = platform::CreateTemp("", kStagingPrefix);
  if (create_err) return create_err;
  StagingRemover remover(tempBuffer.Name());

  if (auto e = WriteBegin(tempBuffer, torvelFormat)) return e;
  if (auto e = WriteData(tempBuffer, torvelFormat)) return e;
  if (auto e = WriteEnd(tempBuffer, torvelFormat)) return e;

  auto [old_end, seek_err] = file->Seek(0, platform::Whence::kEnd);
  if (seek_err) return seek_err;
  if (auto [pos, e] = tempBuffer.Seek(0, platform::Whence::kStart); e) return e;

  auto [copied, copy_err] = platform::Copy(*file, tempBuffer);
  if (copy_err) {
    // A torn container at the end of a stream would sit in front of every
    // later append, so a failed append takes its bytes back where the
    // target can be truncated. The copy's error stays the result.
    if (auto* target = dynamic_cast<platform::File*>(file)) {
      if (!target->Truncate(old_end)) {
        (void)target->Seek(old_end, platform::Whence::kStart);
      }
    }
    return copy_err;
  }
  return platform::Error();
}

}  // namespace kalvo::torvel::v1
