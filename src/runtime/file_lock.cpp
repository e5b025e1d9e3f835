#include "runtime/file_lock.h"

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace tech_cli {
namespace {

constexpr int64_t kFirstLockPauseNs = 500'000;
constexpr int64_t kLongestLockPauseNs = 2'000'000;

// Sleeps until the monotonic clock reaches until_ns. The end is absolute,
// so a signal that interrupts the sleep resumes it for what is left.
void sleep_until(int64_t until_ns) {
    const timespec until = timespec_of(until_ns);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Another process holds a conflicting lock (POSIX allows either error).
bool lock_busy(int err) {
    return err == EAGAIN || err == EACCES;
}

}  // namespace

LockWait lock_whole_file(int fd, const Deadline &deadline, StopCheck stop) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int64_t pause = kFirstLockPauseNs;
    while (::fcntl(fd, F_SETLK, &lock) == -1) {
        const int err = errno;
        if (!lock_busy(err)) {
            return LockWait::kFailed;
        }
        const int64_t left = deadline.left_ns();
        if (left == 0) {
            return LockWait::kBusy;
        }
        sleep_until(monotonic_ns() + std::min(pause, left));
        pause = std::min(pause * 2, kLongestLockPauseNs);
        const bool stopped = stop != nullptr && stop();
        errno = err;  // a caller that gives up now logs the holder's error
        if (stopped) {
            return LockWait::kStopped;
        }
    }
    return LockWait::kTaken;
}

}  // namespace tech_cli
