/*
 * Both functions work on a descriptor the caller owns, log nothing and leave errno for the caller
 * to report.
 */
#include "runtime/fd_mode.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>

#include "runtime/deadline.h"

namespace tech_cli {

int set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (wanted == flags) {
        return 0;
    }
    return ::fcntl(fd, F_SETFL, wanted);
}

int wait_ready(int fd, short events, int timeout_ms) {
    const bool bounded = timeout_ms >= 0;
    const Deadline deadline(bounded ? timeout_ms : 0);
    for (;;) {
        pollfd p{fd, events, 0};
        timespec left{};
        // ppoll takes a relative timeout, so it is worked out again on each pass: a 1000 ms wait
        // interrupted after 300 ms resumes with about 700.
        if (bounded) {
            left = timespec_of(deadline.left_ns());
        }
        const int ret = ::ppoll(&p, 1, bounded ? &left : nullptr, nullptr);
        if (ret >= 0 || errno != EINTR) {
            return ret;
        }
        if (bounded && deadline.passed()) {
            return 0;
        }
    }
}

}  // namespace tech_cli
