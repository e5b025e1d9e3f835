// Unix-domain stream socket primitives: the collector's listening end and
// the client end the registration code uses. Only listen writes records of
// its own; the sends pass on those of the write loop, and the rest leave
// errno for the caller to report.
#include "runtime/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/deadline.h"
#include "runtime/debug_log.h"
#include "runtime/export.h"
#include "runtime/fd_mode.h"
#include "runtime/unique_fd.h"
#include "runtime/write_loop.h"

namespace tech_cli {
namespace {

inline constexpr int kListenBacklog = 128;
inline constexpr int kListenSendBuffer = 32768;
inline constexpr int kClientSendBuffer = 4096;
// Retries of the non-blocking send, one second apart.
inline constexpr int32_t kSendRetries = 5;
// Longest wait of a connect whose listener's backlog is full.
inline constexpr int64_t kConnectTimeoutMs = 5000;

// Characters of a path that fit the address, leaving its final NUL.
inline constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
static_assert(kMaxSocketPath == 107);

// A null or empty path names no file. Binding it would silently pick an
// abstract address that no other process finds by its path.
bool socket_path_valid(const char *path) {
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return false;
    }
    return true;
}

// The whole address structure, cleared, with the path cut to 107
// characters; bind and connect pass its full size.
sockaddr_un socket_address(const char *path) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, ::strnlen(path, kMaxSocketPath));
    return addr;
}

int set_int_option(int fd, int name, int value) {
    return ::setsockopt(fd, SOL_SOCKET, name, &value, sizeof value);
}

int set_send_timeout(int fd, const timeval &tv) {
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int64_t ns_of(const timeval &tv) {
    return static_cast<int64_t>(tv.tv_sec) * kNsPerSecond +
           static_cast<int64_t>(tv.tv_usec) * kNsPerUs;
}

// A send timeout of at least one microsecond: zero would mean none.
timeval send_timeout_of(int64_t ns) {
    constexpr int64_t kUsPerSecond = kNsPerSecond / kNsPerUs;
    const int64_t us = ns / kNsPerUs > 0 ? ns / kNsPerUs : 1;
    return timeval{static_cast<time_t>(us / kUsPerSecond),
                   static_cast<suseconds_t>(us % kUsPerSecond)};
}

// A Unix stream socket with the client's send buffer.
int32_t make_client_socket(int flags) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | flags, 0);
    if (fd >= 0) {
        set_int_option(fd, SO_SNDBUF, kClientSendBuffer);
    }
    return fd;
}

enum class ListenStep { kCreate, kBind, kKeepalive, kListen };

// Removes what stands at the path. A path longer than the address holds is
// bound under its first 107 characters, so a socket under that name goes
// too: otherwise a listener restarted after a crash would find its own
// stale socket there and fail to bind for good. Anything else under the cut
// name (a file the caller never named, possibly outside its directory) is
// left alone, and the bind then fails with EADDRINUSE.
void remove_names(const char *path, const sockaddr_un &addr) {
    ::remove(path);
    if (std::strlen(path) > kMaxSocketPath) {
        struct stat st;
        if (::lstat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) {
            ::unlink(addr.sun_path);
        }
    }
}

// Logs a failed listen step with the current error, closes the socket and,
// from the bind on, removes the path; errno keeps the step's error.
int32_t listen_failed(ListenStep step, UniqueFd &fd, const char *path, const sockaddr_un *bound) {
    const int err = errno;
    const char *text = std::strerror(err);
    const char *shown = path != nullptr ? path : "(null)";
    switch (step) {
        case ListenStep::kCreate:
            debug_log("tech-cli-lib: create socket fail, err: %s, path: %s.\r\n", text, shown);
            break;
        case ListenStep::kBind:
            debug_log("tech-cli-lib: bind socket fail, err: %s, path: %s.\r\n", text, shown);
            break;
        case ListenStep::kKeepalive:
            debug_log("tech-cli-lib: setsockopt fail, err: %s, path: %s.\r\n", text, shown);
            break;
        case ListenStep::kListen:
            debug_log("tech-cli-lib: listen fail, err: %s, path: %s.\r\n", text, shown);
            break;
    }
    fd.reset();
    if (bound != nullptr) {
        remove_names(path, *bound);
    }
    errno = err;
    return -1;
}

int32_t sock_listen(const char *path) {
    UniqueFd fd;
    if (!socket_path_valid(path)) {
        return listen_failed(ListenStep::kBind, fd, path, nullptr);
    }
    // Not close-on-exec: the caller may hand it to a program it runs.
    fd.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!fd.valid()) {
        return listen_failed(ListenStep::kCreate, fd, path, nullptr);
    }
    set_int_option(fd.get(), SO_REUSEADDR, 1);
    const sockaddr_un addr = socket_address(path);
    // Whatever is there, a file or an old listener's socket, live or stale,
    // is replaced: bind cannot reuse an existing name.
    remove_names(path, addr);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        return listen_failed(ListenStep::kBind, fd, path, &addr);
    }
    if (set_int_option(fd.get(), SO_KEEPALIVE, 1) != 0) {
        return listen_failed(ListenStep::kKeepalive, fd, path, &addr);
    }
    set_int_option(fd.get(), SO_SNDBUF, kListenSendBuffer);
    if (::listen(fd.get(), kListenBacklog) != 0) {
        return listen_failed(ListenStep::kListen, fd, path, &addr);
    }
    return fd.release();
}

// Receives exactly len bytes in non-blocking mode. Would-block waits in
// poll for readability rather than spinning; the results are those of
// receiving again at once.
int32_t sock_recv(int fd, void *buf, uint64_t len) {
    if (!io_args_valid(buf, len)) {
        return -1;
    }
    if (len != 0) {
        std::memset(buf, 0, static_cast<std::size_t>(len));
    }
    set_blocking(fd, false);
    auto *pos = static_cast<char *>(buf);
    int32_t left = static_cast<int32_t>(len);
    int32_t received = 0;
    while (left > 0) {
        const ssize_t ret = ::recv(fd, pos, static_cast<std::size_t>(left), 0);
        if (ret > 0) {
            pos += ret;
            left -= static_cast<int32_t>(ret);
            received += static_cast<int32_t>(ret);
            continue;
        }
        if (ret == 0) {
            return 0;  // the peer closed; a partial record is not counted
        }
        switch (errno) {
            case EAGAIN:
                wait_ready(fd, POLLIN, -1);
                break;
            case EINTR:
            case EINPROGRESS:
                break;
            case ENOBUFS:
                return received;
            default:
                return -1;
        }
    }
    return received;
}

}  // namespace

// Connects in blocking mode. A full backlog would make a blocking connect
// wait without end; the send timeout bounds that wait (the kernel applies
// it to a Unix stream connect and reports EAGAIN on expiry), to five
// seconds or the caller's own shorter timeout. A signal that cuts the wait
// short leaves the socket unconnected, so the connect is made again for
// the time that remains. The caller's timeout is put back afterwards.
int32_t sock_connect(int fd, const char *path) {
    if (!socket_path_valid(path)) {
        return -1;
    }
    set_blocking(fd, true);
    const sockaddr_un addr = socket_address(path);
    timeval callers{};
    socklen_t size = sizeof callers;
    const bool saved = ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &callers, &size) == 0;
    const int64_t callers_ns = saved ? ns_of(callers) : 0;
    constexpr int64_t kBoundNs = kConnectTimeoutMs * kNsPerMs;
    const Deadline deadline =
        Deadline::after_ns(callers_ns > 0 && callers_ns < kBoundNs ? callers_ns : kBoundNs);
    int ret = -1;
    int err = 0;
    do {
        set_send_timeout(fd, send_timeout_of(deadline.left_ns()));
        ret = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
        err = errno;
    } while (ret != 0 && err == EINTR && !deadline.passed());
    if (saved) {
        set_send_timeout(fd, callers);
    }
    if (ret != 0) {
        errno = err == EAGAIN || err == EINTR ? ETIMEDOUT : err;
        return -1;
    }
    return 0;
}

int32_t client_socket() {
    return make_client_socket(SOCK_CLOEXEC);
}

// tech_cli_sock_send: blocking, the whole buffer or -1.
int32_t sock_send(int32_t fd, const void *buf, uint64_t len) {
    if (!io_args_valid(buf, len)) {
        return -1;
    }
    set_blocking(fd, true);
    return write_all(fd, buf, len, SocketSend{});
}

int32_t send_nbk(int32_t fd, const void *buf, uint64_t len, WriteProgress &progress) {
    if (!io_args_valid(buf, len)) {
        return -1;
    }
    set_blocking(fd, false);
    return write_budgeted(fd, buf, len, kSendRetries, SocketSend{}, progress);
}

// tech_cli_sock_send_nbk: the whole budget for this record alone.
int32_t send_nbk(int32_t fd, const void *buf, uint64_t len) {
    WriteProgress progress;
    return send_nbk(fd, buf, len, progress);
}

}  // namespace tech_cli

TECH_CLI_API int32_t tech_cli_sock_listen(const char *path) {
    return tech_cli::sock_listen(path);
}

// The connection belongs to the caller, without close-on-exec.
TECH_CLI_API int32_t tech_cli_sock_accept(int32_t fd) {
    return ::accept(fd, nullptr, nullptr);
}

TECH_CLI_API int32_t tech_cli_sock_bk(int32_t fd) {
    return tech_cli::set_blocking(fd, true);
}

TECH_CLI_API int32_t tech_cli_sock_nbk(int32_t fd) {
    return tech_cli::set_blocking(fd, false);
}

TECH_CLI_API int32_t tech_cli_sock_recv(int32_t fd, void *buf, uint64_t len) {
    return tech_cli::sock_recv(fd, buf, len);
}

TECH_CLI_API int32_t tech_cli_sock_send(int32_t fd, const void *buf, uint64_t len) {
    return tech_cli::sock_send(fd, buf, len);
}

TECH_CLI_API int32_t tech_cli_sock_send_nbk(int32_t fd, const void *buf, uint64_t len) {
    return tech_cli::send_nbk(fd, buf, len);
}

// The socket belongs to the caller, without close-on-exec.
TECH_CLI_API int32_t tech_cli_sock_unix(void) {
    return tech_cli::make_client_socket(0);
}

TECH_CLI_API int32_t tech_cli_sock_connect(int32_t fd, const char *path) {
    return tech_cli::sock_connect(fd, path);
}
