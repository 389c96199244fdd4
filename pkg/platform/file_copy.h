// The two ways File moves a file's bytes onto a writer. File::WriteTo and
// CopyN pick one; both are declared here so that tests can hold them side by
// side. Not installed: callers copy through file.h.
#ifndef KALVO_PKG_PLATFORM_FILE_COPY_H_
#define KALVO_PKG_PLATFORM_FILE_COPY_H_

#include <cstdint>
#include <utility>

#include "pkg/platform/error.h"
#include "pkg/platform/file.h"
#include "pkg/platform/io.h"

namespace kalvo::platform::file_copy {

// Both move the bytes from src's position to its end, or until limit bytes
// have moved, onto dst at dst's position, and give the same bytes, the same
// count and the same errors.

// read(2), then a write of what was read onto dst, through a scratch buffer
// of kCopyBufferSize bytes on the stack (CopyBuffered). A write that takes
// fewer bytes than offered without an error fails with ShortWrite().
std::pair<std::uint64_t, Error> ReadWrite(Writer& dst, File& src, std::uint64_t limit = UINT64_MAX);

// copy_file_range(2), looping on partial counts. Falls back to ReadWrite
// from wherever it stopped when the kernel cannot copy between these files
// (EXDEV, EBADF, EINVAL, ENOSYS, EOPNOTSUPP) or returns 0, which for some
// files comes before their end.
std::pair<std::uint64_t, Error> Kernel(File& dst, File& src, std::uint64_t limit = UINT64_MAX);

}  // namespace kalvo::platform::file_copy

#endif  // KALVO_PKG_PLATFORM_FILE_COPY_H_
