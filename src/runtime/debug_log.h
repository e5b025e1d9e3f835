// Working paths below the temporary root, and the debug log's limits.
#pragma once

#include <cstddef>

namespace tech_cli {

// Directories created on demand below the temporary root, parent first.
inline constexpr const char kMngDir[] = "/mng";
inline constexpr const char kWorkDir[] = "/mng/tech_support";
// Mode of the created directories (reduced by the umask).
inline constexpr unsigned kDirMode = 0777;

// A record is the time stamp followed by at most kMaxMessage characters of
// the message: kStampLength + kMaxMessage == kPathSize - 1.
inline constexpr std::size_t kStampLength = 16;
inline constexpr std::size_t kMaxMessage = 495;
// The log is emptied before a record is written once it is larger than this.
inline constexpr long kMaxLogSize = 131072;

}  // namespace tech_cli
