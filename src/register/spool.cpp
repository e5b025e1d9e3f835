// Spool files: where a registration goes when the collector cannot be
// reached. Each spool has a lock file on which a writer holds an exclusive
// record lock while it appends. The library only ever appends here; it
// never reads, truncates or removes a spool or lock file (the collector
// does that, under the same locks).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "export.h"
#include "register/current_pid.h"
#include "runtime/descriptor_io.h"
#include "runtime/unique_fd.h"
#include "runtime/working_names.h"

namespace tech_cli {
namespace {

// Lock and spool files are opened without following a symbolic link at
// the working path, and never leak into an exec'd program (open_logged
// adds O_CLOEXEC).
constexpr int kLockFlags = O_RDWR | O_CREAT | O_NOFOLLOW;
constexpr int kSpoolFlags = O_RDWR | O_APPEND | O_CREAT | O_SYNC | O_NOFOLLOW;

// A dump entry is the path's characters, at most 510 of them, and one line
// feed; a caller's length of 511 or more is refused outright.
constexpr std::size_t kDumpPathMax = 510;
constexpr std::size_t kDumpLengthLimit = 511;
constexpr std::size_t kDumpLineSize = 512;

constexpr char kWriteCmdFunc[] = "tech_cli_write_cmdfile";
constexpr char kWriteDumpFunc[] = "tech_cli_write_dumpfile";

using PathBuffer = std::array<char, kPathSize>;

PathBuffer working_path(const char *name) {
    PathBuffer path{};
    tech_cli_make_tmp_file(name, path.data(), static_cast<int32_t>(path.size()));
    return path;
}

// Opens the lock file and takes the whole-file write lock without waiting.
int32_t lock_file(const char *name) {
    const PathBuffer path = working_path(name);
    UniqueFd fd(open_logged(path.data(), kLockFlags));
    if (!fd.valid()) {
        return -1;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // the whole file, however long it grows
    if (fcntl(fd.get(), F_SETLK, &lock) == -1) {
        tech_cli_debug("tech-cli-lib: pid(%d) lock file: %s fail, err: %s.\r\n", current_pid(),
                       path.data(), strerror(errno));
        return -1;  // the holder closes the descriptor, errno intact
    }
    return fd.release();
}

int32_t open_spool(const char *name) {
    const PathBuffer path = working_path(name);
    return open_logged(path.data(), kSpoolFlags);
}

// Appends the bytes to an open spool. tech_cli_write's -1 is its only
// failure; 0 (a write that moved nothing) is not an error report.
bool append(const UniqueFd &spool, const void *bytes, std::size_t len) {
    if (tech_cli_write(spool.get(), bytes, len) == -1) {
        tech_cli_debug("tech-cli-lib: pid(%d) write file fail, err: %s.\r\n", current_pid(),
                       strerror(errno));
        return false;
    }
    return true;
}

}  // namespace
}  // namespace tech_cli

using tech_cli::current_pid;
using tech_cli::UniqueFd;

TECH_CLI_API int32_t tech_cli_lock_cmdfile(void) {
    return tech_cli::lock_file(tech_cli::kCmdLockName);
}

TECH_CLI_API int32_t tech_cli_lock_dumpfile(void) {
    return tech_cli::lock_file(tech_cli::kDumpLockName);
}

TECH_CLI_API int32_t tech_cli_open_cmdfile(void) {
    return tech_cli::open_spool(tech_cli::kCmdSpoolName);
}

TECH_CLI_API int32_t tech_cli_open_dumpfile(void) {
    return tech_cli::open_spool(tech_cli::kDumpSpoolName);
}

TECH_CLI_API int32_t tech_cli_write_cmdfile(const char *buf, size_t len) {
    UniqueFd spool(tech_cli_open_cmdfile());
    if (!spool.valid()) {
        tech_cli_debug("tech-cli-lib: pid(%d) %s fail, err: %s.\r\n", current_pid(),
                       tech_cli::kWriteCmdFunc, strerror(errno));
        return -1;
    }
    return tech_cli::append(spool, buf, len) ? 0 : -1;
}

TECH_CLI_API int32_t tech_cli_write_dumpfile(const char *path, size_t len) {
    if (len >= tech_cli::kDumpLengthLimit) {
        tech_cli_debug("tech-cli-lib: pid(%d) %s fail, dumpfile: [%s] is too long.\r\n",
                       current_pid(), tech_cli::kWriteDumpFunc, path ? path : "NULL");
        return -1;
    }
    // No path to copy: refused before anything is opened, like a path that
    // is too long, rather than appending an empty entry.
    if (path == nullptr) {
        tech_cli_debug("tech-cli-lib: pid(%d) %s fail, dumpfile is NULL.\r\n", current_pid(),
                       tech_cli::kWriteDumpFunc);
        return -1;
    }
    UniqueFd spool(tech_cli_open_dumpfile());
    if (!spool.valid()) {
        tech_cli_debug("tech-cli-lib: pid(%d) %s fail, err: %s.\r\n", current_pid(),
                       tech_cli::kWriteDumpFunc, strerror(errno));
        return -1;
    }
    // The entry follows the string, not the caller's count, which only
    // serves the limit above.
    std::array<char, tech_cli::kDumpLineSize> line{};
    const std::size_t chars = strnlen(path, tech_cli::kDumpPathMax);
    std::memcpy(line.data(), path, chars);
    line[chars] = '\n';
    return tech_cli::append(spool, line.data(), chars + 1) ? 0 : -1;
}
