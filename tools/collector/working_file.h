// File helpers of the collector: its diagnostics on stderr and whole reads
// and writes. Working files are opened with the runtime's
// open_working_file, as the library opens its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tech_collector {

// One diagnostic line on stderr, "tech-collector: <text>".
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Whole reads and writes of a regular file; false with errno on failure.
// *written, when given, gets the bytes that went out, also on failure.
bool read_all(int fd, std::string *out);
bool write_all(int fd, std::string_view data, std::size_t *written = nullptr);

}  // namespace tech_collector
