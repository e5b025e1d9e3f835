// Opening a working file (the debug log, a spool or a lock file, the
// collector's store) so that whatever sits at its name can neither hang the
// caller nor redirect its writes to a file elsewhere. libc only: the
// library and the programs open their working files with the same code.
#pragma once

#include <sys/stat.h>

#include <array>

namespace tech_cli {

// Mode of a working file the library creates (reduced by the umask): owner
// and group only. Any user who can open a lock file, even read-only, can
// hold a read lock on it and so refuse every registration; the spools and
// the log name what daemons register.
inline constexpr mode_t kWorkingFileMode = 0660;

// Why open_working_file turned a name down, in words for a program's
// diagnostic: "it is a FIFO", "it has 2 links", or the failed call's error
// text ("No such file or directory"). Empty when the open succeeded. It
// fits any of them: the longest error text of the C library is shorter.
using WorkingFileRefusal = std::array<char, 64>;

// What a file of that mode is, for a refusal: "a FIFO", "a directory",
// "a symbolic link", "a socket", "a device" or "not a regular file".
const char *file_kind(mode_t mode);

// Opens path with flags plus O_NONBLOCK, O_NOFOLLOW, O_NOCTTY and
// O_CLOEXEC (mode, kWorkingFileMode unless given, when created) and keeps
// the descriptor only
// when fstat shows a regular file with no more than one link. Otherwise -1
// with errno: what the open left, ENXIO for anything but a regular file (a
// FIFO with a reader, a device, a directory), EMLINK for a hard link.
// O_NONBLOCK stays set; it changes nothing for a regular file. When st is
// given it receives the file's status, when why is given the refusal in
// words ("it is a symbolic link" for a link at the name). Logs nothing.
int open_working_file(const char *path, int flags, struct stat *st = nullptr,
                      WorkingFileRefusal *why = nullptr, mode_t mode = kWorkingFileMode);

}  // namespace tech_cli
