// The full-write loop behind tech_cli_write, tech_cli_write_times and the
// two socket sends. One loop serves all four so that their results and
// records stay identical; only the call that moves the bytes (write, or
// send without SIGPIPE) and the wait before a retry differ.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "runtime/debug_log.h"
#include "runtime/fd_mode.h"
#include "tech_cli.h"

namespace tech_cli {

// Budget value for "retry without limit"; every int32_t budget is a real one.
inline constexpr int64_t kUnlimitedRetries = -1;

// Longest wait between budgeted retries, in milliseconds.
inline constexpr int kRetryPauseMs = 1000;

// Buffers and counts the I/O primitives accept: a length that fits a signed
// 32-bit count, and a buffer whenever the length is not zero. Anything else
// gets EINVAL before any system call is made.
inline bool io_args_valid(const void *buf, uint64_t len) {
    if (len > static_cast<uint64_t>(INT32_MAX) || (buf == nullptr && len != 0)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// What a write loop has done so far: the retryable refusals counted against
// its budget, and the bytes that went out. One call of the loop starts from
// nothing; a caller that goes on with the same bytes elsewhere (the
// registration on a fresh connection) hands the same progress on, so that
// both tries share one budget.
struct WriteProgress {
    int64_t refusals = 0;
    int64_t written = 0;
};

// Errors after which the write loop tries again.
inline bool write_retryable(int err) {
    return err == EAGAIN || err == EINPROGRESS || err == EINTR;
}

// Writes len bytes from buf with put(fd, pos, count) until all are written.
// A short write is logged and the loop goes on; a zero result ends it with
// 0; a non-retryable error with -1. A retryable error runs pause(err) and
// tries again. Unless budget is kUnlimitedRetries, every retryable error
// counts against it over the whole call (bytes written do not reset it), and
// the one that exceeds it is logged and ends the call with -1 instead.
// progress counts the refusals and the bytes written; it may come from an
// earlier loop over the same budget. The caller has checked the arguments
// with io_args_valid.
template <typename Put, typename Pause>
int32_t write_loop(int fd, const void *buf, int32_t len, int64_t budget, Put &&put, Pause &&pause,
                   WriteProgress &progress) {
    const char *pos = static_cast<const char *>(buf);
    int32_t left = len;
    while (left > 0) {
        const ssize_t ret = put(fd, pos, static_cast<std::size_t>(left));
        if (ret > 0) {
            const int32_t done = static_cast<int32_t>(ret);
            if (done < left) {
                debug_log("tech-cli-lib: write err ret %d len %d.\r\n", done, left);
            }
            pos += done;
            left -= done;
            progress.written += done;
            continue;
        }
        if (ret == 0) {
            return 0;
        }
        const int err = errno;
        if (!write_retryable(err)) {
            return -1;
        }
        if (budget != kUnlimitedRetries && ++progress.refusals > budget) {
            debug_log("tech-cli-lib: write err %d(%s), ret %d len %d.\r\n", err, std::strerror(err),
                      static_cast<int32_t>(ret), left);
            errno = err;
            return -1;
        }
        pause(err);
    }
    return len;
}

template <typename Put, typename Pause>
int32_t write_loop(int fd, const void *buf, int32_t len, int64_t budget, Put &&put, Pause &&pause) {
    WriteProgress progress;
    return write_loop(fd, buf, len, budget, put, pause, progress);
}

// The two ways bytes leave: write for any descriptor, and send with
// MSG_NOSIGNAL for sockets, so that a closed peer gives EPIPE instead of
// killing the process with SIGPIPE. The socket sends accept any descriptor,
// as the plain write does: the first ENOTSOCK switches the rest of the call
// to write, within the same loop, so a pipe or file gets the same results
// and records as tech_cli_write would give it.
struct FileWrite {
    ssize_t operator()(int fd, const char *pos, std::size_t count) const {
        return ::write(fd, pos, count);
    }
};
struct SocketSend {
    bool not_socket = false;
    ssize_t operator()(int fd, const char *pos, std::size_t count) {
        if (!not_socket) {
            const int saved = errno;
            const ssize_t ret = ::send(fd, pos, count, MSG_NOSIGNAL);
            if (ret >= 0 || errno != ENOTSOCK) {
                return ret;
            }
            not_socket = true;
            errno = saved;  // the refused send is no failure of the call
        }
        return ::write(fd, pos, count);
    }
};

// Without a budget: interrupted writes are retried at once; a would-block
// write waits in poll until the descriptor is writable instead of spinning.
template <typename Put>
int32_t write_all(int fd, const void *buf, uint64_t len, Put put) {
    if (!io_args_valid(buf, len)) {
        return -1;
    }
    auto wait_writable = [fd](int err) {
        if (err == EAGAIN) {
            // Whatever the wait reports, the next write tells the real outcome.
            wait_ready(fd, POLLOUT, -1);
        }
    };
    WriteProgress progress;
    return write_loop(fd, buf, static_cast<int32_t>(len), kUnlimitedRetries, put, wait_writable,
                      progress);
}

// With a budget of times retries (0 or less: none), counted in progress.
// Each retry waits up to one second for the descriptor to become writable,
// so the call waits at most `times` seconds in all, but a reader that
// catches up within the second lets the write go on at once instead of
// after a full second. A signal that cuts the wait short resumes it for
// the rest of its second: only a refused write spends a retry.
template <typename Put>
int32_t write_budgeted(int fd, const void *buf, uint64_t len, int32_t times, Put put,
                       WriteProgress &progress) {
    if (!io_args_valid(buf, len)) {
        return -1;
    }
    auto wait_up_to_a_second = [fd](int) { wait_ready(fd, POLLOUT, kRetryPauseMs); };
    const int64_t budget = times < 0 ? 0 : times;
    return write_loop(fd, buf, static_cast<int32_t>(len), budget, put, wait_up_to_a_second,
                      progress);
}

template <typename Put>
int32_t write_budgeted(int fd, const void *buf, uint64_t len, int32_t times, Put put) {
    WriteProgress progress;
    return write_budgeted(fd, buf, len, times, put, progress);
}

}  // namespace tech_cli
