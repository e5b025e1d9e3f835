// Descriptor I/O: the logged append-open, the full-write loops and the
// byte-wise line reader.
#include "runtime/descriptor_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/debug_log.h"
#include "runtime/export.h"
#include "runtime/fd_mode.h"
#include "runtime/process_identity.h"
#include "runtime/write_loop.h"

namespace tech_cli {

int32_t open_logged(const char *path, int flags, OnExec on_exec) {
    const int all = on_exec == OnExec::kClose ? flags | O_CLOEXEC : flags;
    const int fd = path != nullptr ? ::open(path, all, kFileMode) : -1;
    if (fd < 0) {
        if (path == nullptr) {
            errno = EINVAL;
        }
        const int err = errno;
        debug_log("tech-cli-lib: pid(%d) open file: %s fail, err: %s.\r\n", current_pid(),
                  path != nullptr ? path : "(null)", std::strerror(err));
        errno = err;
        return -1;
    }
    return fd;
}

namespace {

// Errors after which the line reader reads again.
bool read_retryable(int err) {
    return err == EINTR || err == EINPROGRESS;
}

// One byte per read, so nothing past the line end leaves the descriptor.
int32_t read_line(int fd, void *buf, uint64_t size) {
    if (size == 0) {
        return 0;  // no room for a byte: nothing is read
    }
    if (!io_args_valid(buf, size)) {
        return -1;
    }
    set_blocking(fd, true);
    auto *out = static_cast<unsigned char *>(buf);
    const auto limit = static_cast<int32_t>(size);
    std::memset(out, 0, static_cast<std::size_t>(size));
    int32_t count = 0;
    while (count < limit) {
        const ssize_t ret = ::read(fd, out + count, 1);
        if (ret < 0) {
            if (read_retryable(errno)) {
                continue;
            }
            return -1;
        }
        if (ret == 0) {
            return count;
        }
        const unsigned char byte = out[count++];
        if (byte == '\n' || byte == '\0') {
            return count;
        }
    }
    return count;
}

}  // namespace
}  // namespace tech_cli

// The descriptor is the caller's, without close-on-exec.
TECH_CLI_API int32_t tech_cli_open(const char *path) {
    return tech_cli::open_logged(path, O_RDWR | O_APPEND | O_CREAT | O_SYNC,
                                 tech_cli::OnExec::kKeep);
}

TECH_CLI_API int32_t tech_cli_write(int32_t fd, const void *buf, uint64_t len) {
    return tech_cli::write_all(fd, buf, len, tech_cli::FileWrite{});
}

TECH_CLI_API int32_t tech_cli_write_times(int32_t fd, const void *buf, uint64_t len,
                                          int32_t times) {
    return tech_cli::write_budgeted(fd, buf, len, times, tech_cli::FileWrite{});
}

TECH_CLI_API int32_t tech_cli_read_line(int32_t fd, void *buf, uint64_t size) {
    return tech_cli::read_line(fd, buf, size);
}
