// Opening a working file (the debug log, a spool or a lock file) so that
// whatever sits at its name can neither hang the caller nor redirect its
// writes to a file elsewhere.
#pragma once

#include <sys/stat.h>

namespace tech_cli {

// Mode of a working file the library creates (reduced by the umask): owner
// and group only. Any user who can open a lock file, even read-only, can
// hold a read lock on it and so refuse every registration; the spools and
// the log name what daemons register.
inline constexpr mode_t kWorkingFileMode = 0660;

// Opens path with flags plus O_NONBLOCK, O_NOFOLLOW, O_NOCTTY and
// O_CLOEXEC (mode kWorkingFileMode when created) and keeps the descriptor only
// when fstat shows a regular file with no more than one link. Otherwise -1
// with errno: what the open left, ENXIO for anything but a regular file (a
// FIFO with a reader, a device), EMLINK for a hard link. O_NONBLOCK stays
// set; it changes nothing for a regular file. When st is given it receives
// the file's status. Logs nothing.
int open_working_file(const char *path, int flags, struct stat *st = nullptr);

}  // namespace tech_cli
