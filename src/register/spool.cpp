// Spool files: where a registration goes when the collector cannot be
// reached. Each spool has a lock file on which a writer holds an exclusive
// record lock while it appends. The library only ever appends here (a
// registration reads the spool's last byte first); it never truncates or
// removes a spool or lock file (the collector does that, under the same
// locks), but for cutting off the part of its own entry that a failed
// append left.
#include "register/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "runtime/deadline.h"
#include "runtime/debug_log.h"
#include "runtime/export.h"
#include "runtime/fd_mode.h"
#include "runtime/file_lock.h"
#include "runtime/process_identity.h"
#include "runtime/unique_fd.h"
#include "runtime/working_file.h"
#include "runtime/working_path.h"
#include "runtime/write_loop.h"

namespace tech_cli {
namespace {

// open_working_file adds O_NONBLOCK, O_NOFOLLOW, O_NOCTTY and O_CLOEXEC:
// no symbolic link, FIFO, device or second name at a working path is used.
constexpr int kLockFlags = O_RDWR | O_CREAT;
constexpr int kSpoolFlags = O_RDWR | O_APPEND | O_CREAT | O_SYNC;

// A dump entry is the path's characters, at most 510 of them, and one line
// feed; a caller's length of 511 or more is refused outright.
constexpr std::size_t kDumpPathMax = 510;
constexpr std::size_t kDumpLengthLimit = 511;
constexpr std::size_t kDumpLineSize = 512;

constexpr char kWriteCmdFunc[] = "tech_cli_write_cmdfile";
constexpr char kWriteDumpFunc[] = "tech_cli_write_dumpfile";

struct SpoolFiles {
    const char *lock;
    const char *spool;
    const char *writer;  // the write operation named in its records
};

constexpr SpoolFiles kCmdFiles{kCmdLockName, kCmdSpoolName, kWriteCmdFunc};
constexpr SpoolFiles kDumpFiles{kDumpLockName, kDumpSpoolName, kWriteDumpFunc};

constexpr const SpoolFiles &files_of(SpoolKind kind) {
    return kind == SpoolKind::kCmd ? kCmdFiles : kDumpFiles;
}

// Opens a working file, logging a refusal as the open's failure.
int open_checked(const PathBuffer &path, int flags, struct stat *st = nullptr) {
    const int fd = open_working_file(path.data(), flags, st);
    if (fd < 0) {
        const int err = errno;
        debug_log("tech-cli-lib: pid(%d) open file: %s fail, err: %s.\r\n", current_pid(),
                  path.data(), std::strerror(err));
        errno = err;
    }
    return fd;
}

// Opens the lock file and takes the whole-file write lock. With wait, a
// lock that another process holds is tried again until kSpoolLockWaitMs
// have passed; one record when it is not had.
int32_t lock_file(const char *name, bool wait) {
    const PathBuffer path = working_path(name);
    UniqueFd fd(open_checked(path, kLockFlags));
    if (!fd.valid()) {
        return -1;
    }
    const Deadline deadline(wait ? kSpoolLockWaitMs : 0);
    if (lock_whole_file(fd.get(), deadline) != LockWait::kTaken) {
        debug_log("tech-cli-lib: pid(%d) lock file: %s fail, err: %s.\r\n", current_pid(),
                  path.data(), std::strerror(errno));
        return -1;  // the holder closes the descriptor, errno intact
    }
    return fd.release();
}

// Appends the bytes to an open spool. The write loop's -1 is its only
// failure; 0 (a write that moved nothing) is not an error report.
bool append(const UniqueFd &spool, const void *bytes, std::size_t len) {
    if (write_all(spool.get(), bytes, len, FileWrite{}) == -1) {
        debug_log("tech-cli-lib: pid(%d) write file fail, err: %s.\r\n", current_pid(),
                  std::strerror(errno));
        return false;
    }
    return true;
}

// True when the spool of that size ends in a line feed or is empty. A last
// byte that cannot be read counts as a cut line: an empty line is harmless
// to a reader, a glued one is not.
bool ends_a_line(const UniqueFd &spool, off_t size) {
    if (size == 0) {
        return true;
    }
    char last = 0;
    return ::pread(spool.get(), &last, 1, size - 1) == 1 && last == '\n';
}

// After a failed append under the lock: the part of the entry that did go
// out (a full disk, a file-size limit) is cut off again, since the next
// entry's line end would turn it into a registration nobody made. Only a
// tail that this append can have written is cut: the spool must still be
// longer than base by less than the entry. errno stays that of the failure.
void cut_failed_entry(const UniqueFd &spool, off_t base, std::size_t len) {
    const int saved = errno;
    struct stat now;
    if (::fstat(spool.get(), &now) == 0 && now.st_size > base &&
        now.st_size < base + static_cast<off_t>(len)) {
        // Best effort: a cut that fails leaves the tail a failed append leaves.
        const int cut = ::ftruncate(spool.get(), base);
        static_cast<void>(cut);
    }
    errno = saved;
}

// Opens the spool and appends one entry, with the writer's records. With
// end_cut_line (the registration's own append, under the lock), a spool
// whose last line has no line feed gets one first, and a part of the entry
// left by a failed append is cut off again.
int32_t write_entry(const SpoolFiles &files, const void *bytes, std::size_t len,
                    bool end_cut_line) {
    struct stat st;
    UniqueFd spool(open_checked(working_path(files.spool), kSpoolFlags, &st));
    if (!spool.valid()) {
        debug_log("tech-cli-lib: pid(%d) %s fail, err: %s.\r\n", current_pid(), files.writer,
                  std::strerror(errno));
        return -1;
    }
    off_t base = st.st_size;
    if (end_cut_line && !ends_a_line(spool, st.st_size)) {
        if (!append(spool, "\n", 1)) {
            return -1;
        }
        ++base;
    }
    if (append(spool, bytes, len)) {
        return 0;
    }
    if (end_cut_line) {
        cut_failed_entry(spool, base, len);
    }
    return -1;
}

int32_t write_dump_entry(const char *path, std::size_t len, bool end_cut_line) {
    if (len >= kDumpLengthLimit) {
        debug_log("tech-cli-lib: pid(%d) %s fail, dumpfile: [%s] is too long.\r\n", current_pid(),
                  kWriteDumpFunc, path ? path : "NULL");
        return -1;
    }
    // No path to copy: refused before anything is opened, like a path that
    // is too long, rather than appending an empty entry.
    if (path == nullptr) {
        debug_log("tech-cli-lib: pid(%d) %s fail, dumpfile is NULL.\r\n", current_pid(),
                  kWriteDumpFunc);
        return -1;
    }
    // The entry follows the string, not the caller's count, which only
    // serves the limit above.
    std::array<char, kDumpLineSize> line{};
    const std::size_t chars = ::strnlen(path, kDumpPathMax);
    std::memcpy(line.data(), path, chars);
    line[chars] = '\n';
    return write_entry(kDumpFiles, line.data(), chars + 1, end_cut_line);
}

// The exported lock and open operations hand their descriptor to the
// caller: blocking again, with the flags that the operations promise.
int32_t handed_lock(const char *name) {
    const int fd = lock_file(name, false);
    if (fd >= 0) {
        set_blocking(fd, true);
    }
    return fd;
}

int32_t open_spool(const char *name) {
    const int fd = open_checked(working_path(name), kSpoolFlags);
    if (fd >= 0) {
        set_blocking(fd, true);
    }
    return fd;
}

}  // namespace

int32_t lock_spool(SpoolKind kind) {
    return lock_file(files_of(kind).lock, true);
}

int32_t append_registration(SpoolKind kind, const char *text, std::size_t len) {
    if (kind == SpoolKind::kDump) {
        return write_dump_entry(text, len, true);
    }
    return write_entry(kCmdFiles, text, len, true);
}

}  // namespace tech_cli

TECH_CLI_API int32_t tech_cli_lock_cmdfile(void) {
    return tech_cli::handed_lock(tech_cli::kCmdLockName);
}

TECH_CLI_API int32_t tech_cli_lock_dumpfile(void) {
    return tech_cli::handed_lock(tech_cli::kDumpLockName);
}

TECH_CLI_API int32_t tech_cli_open_cmdfile(void) {
    return tech_cli::open_spool(tech_cli::kCmdSpoolName);
}

TECH_CLI_API int32_t tech_cli_open_dumpfile(void) {
    return tech_cli::open_spool(tech_cli::kDumpSpoolName);
}

TECH_CLI_API int32_t tech_cli_write_cmdfile(const char *buf, size_t len) {
    return tech_cli::write_entry(tech_cli::kCmdFiles, buf, len, false);
}

TECH_CLI_API int32_t tech_cli_write_dumpfile(const char *path, size_t len) {
    return tech_cli::write_dump_entry(path, len, false);
}
