// The debug log: its limits, and the record writer that the library's own
// code calls (tech_cli_debug is its exported face).
#pragma once

#include <cstdarg>
#include <cstddef>

namespace tech_cli {

// A record is the time stamp followed by at most kMaxMessage characters of
// the message: kStampLength + kMaxMessage == kPathSize - 1.
inline constexpr std::size_t kStampLength = 16;
inline constexpr std::size_t kMaxMessage = 495;
// The log is emptied before a record is written once it is larger than this.
inline constexpr long kMaxLogSize = 131072;

// One record, as tech_cli_debug documents it; errno is preserved.
void debug_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void debug_log_v(const char *fmt, std::va_list args);

}  // namespace tech_cli
