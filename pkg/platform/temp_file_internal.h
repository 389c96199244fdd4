// A seam in CreateTemp's name sequence, for tests that must know the name
// CreateTemp tries next. Not installed: callers create files through
// temp_file.h.
#ifndef KALVO_PKG_PLATFORM_TEMP_FILE_INTERNAL_H_
#define KALVO_PKG_PLATFORM_TEMP_FILE_INTERNAL_H_

#include <cstdint>

namespace kalvo::platform::temp_file_internal {

// Makes r the next number the sequence yields: the next name CreateTemp
// tries ends in the nine digits of r mod 10^9 (zero-padded), and the
// sequence steps on from r afterwards. A process that never calls this
// draws the usual sequence. Takes the sequence's lock, so it may run while
// other threads create files.
void SetNextNumber(std::uint32_t r);

}  // namespace kalvo::platform::temp_file_internal

#endif  // KALVO_PKG_PLATFORM_TEMP_FILE_INTERNAL_H_
