// Uniquely named temporary files.
//
// CreateTemp makes a new file, opened for reading and writing, that no other
// file had the name of: dir joined with prefix and nine decimal digits, e.g.
// "/tmp/kalvo-staging048213377". It is created exclusively with permission
// bits 0600, so two callers, in this process or another, never get the same
// file. The caller owns the returned File and removes the file by name when
// done; nothing removes it otherwise.
//
// The digits come from one process-wide sequence behind a lock of its own,
// so CreateTemp may be called from several threads at once.
#ifndef KALVO_PKG_PLATFORM_TEMP_FILE_H_
#define KALVO_PKG_PLATFORM_TEMP_FILE_H_

#include <string>
#include <string_view>
#include <utility>

#include "pkg/platform/error.h"
#include "pkg/platform/file.h"

namespace kalvo::platform {

// The system temporary directory: TMPDIR when it is set and not empty,
// otherwise "/tmp".
std::string TempDir();

// Creates the file in dir, or in TempDir() when dir is empty. A name that
// exists already is never opened: new digits are drawn, up to 10000 names,
// after which the last attempt's error ("File exists") is returned. Any other
// error, such as a missing or unwritable directory, is returned at once.
// Success gives the open file, positioned at 0; its Name() is the full path.
std::pair<File, Error> CreateTemp(std::string_view dir, std::string_view prefix);

}  // namespace kalvo::platform

#endif  // KALVO_PKG_PLATFORM_TEMP_FILE_H_
