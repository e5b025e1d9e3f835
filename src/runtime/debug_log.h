// The debug log's limits.
#pragma once

#include <cstddef>

namespace tech_cli {

// A record is the time stamp followed by at most kMaxMessage characters of
// the message: kStampLength + kMaxMessage == kPathSize - 1.
inline constexpr std::size_t kStampLength = 16;
inline constexpr std::size_t kMaxMessage = 495;
// The log is emptied before a record is written once it is larger than this.
inline constexpr long kMaxLogSize = 131072;

}  // namespace tech_cli
