// File helpers of the collector: its diagnostics on stderr, and opening a working file so that
// nothing planted at its name can hang the collector or make it write elsewhere.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/unique_fd.h"

namespace tech_collector {

// One diagnostic line on stderr, "tech-collector: <text>".
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Opens path with flags plus O_NONBLOCK, O_CLOEXEC and O_NOFOLLOW, so that
// a FIFO or device at the name cannot block the open, and keeps it only
// when it is a regular file with one link: a hard link would let the
// collector write or truncate a file outside the working directory. On
// refusal the holder is empty, errno says why (ENOENT: nothing there) and
// *why has a short reason for the diagnostic.
tech_cli::UniqueFd open_regular(const std::string &path, int flags, std::string *why);

// Working files it creates are 0660 less the umask: owner and group only,
// so that no other user can read them or hold a lock on them.
inline constexpr mode_t kFileMode = 0660;

// Whole reads and writes of a regular file; false with errno on failure.
// *written, when given, gets the bytes that went out, also on failure.
bool read_all(int fd, std::string *out);
bool write_all(int fd, std::string_view data, std::size_t *written = nullptr);

}  // namespace tech_collector
