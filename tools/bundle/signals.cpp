/*
 * Counts stop signals in a handler and passes the news to ordinary code through a non-blocking
 * pipe and a counter. The first signal only leaves a byte in the pipe; a second one kills the
 * tracked processes, removes the abort path and exits with 3. The tracking functions fill fixed
 * global arrays beforehand, because the handler may only use async-signal-safe calls and so cannot
 * allocate or lock.
 */
#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tech_bundle {

namespace {

volatile sig_atomic_t g_count = 0;
volatile sig_atomic_t g_groups[kMaxTracked];
volatile sig_atomic_t g_orphans[kMaxTracked];
int g_wake[2] = {-1, -1};
char g_abort_path[4096];

void on_stop_signal(int) {
    const int saved = errno;
    g_count = g_count + 1;
    if (g_count >= 2) {
        for (int i = 0; i < kMaxTracked; ++i) {
            if (g_groups[i] > 0) {
                kill(-static_cast<pid_t>(g_groups[i]), SIGKILL);
            }
            if (g_orphans[i] > 0) {
                kill(-static_cast<pid_t>(g_orphans[i]), SIGKILL);
                // An orphan need not lead a group, in which case the group kill finds nothing and
                // only this one reaches it.
                kill(static_cast<pid_t>(g_orphans[i]), SIGKILL);
            }
        }
        if (g_abort_path[0] != '\0') {
            unlink(g_abort_path);
        }
        static const char kMsg[] = "tech-bundle: aborted by a second signal; no bundle written\n";
        [[maybe_unused]] ssize_t n = write(2, kMsg, sizeof kMsg - 1);
        _exit(3);
    }
    const char byte = 1;
    // A full pipe drops the byte harmlessly, since it is already readable.
    [[maybe_unused]] ssize_t n = write(g_wake[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool install_signal_handlers() {
    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGHUP);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

int signal_wake_fd() {
    return g_wake[0];
}

bool stop_requested() {
    return signals_received() > 0;
}

int signals_received() {
    return g_count;
}

void drain_signal_wake() {
    char buf[64];
    // Ends when the empty non-blocking pipe returns an error; the signal count stays, so
    // stop_requested() remains true.
    while (read(g_wake[0], buf, sizeof buf) > 0) {
    }
}

void set_abort_path(const char *path) {
    // Written before the handler can need it, or cleared first: the
    // handler reads the first byte to decide.
    g_abort_path[0] = '\0';
    if (path == nullptr || std::strlen(path) >= sizeof g_abort_path) {
        return;
    }
    const std::size_t n = std::strlen(path);
    // Takes the terminator along: for "/ab", n is 3 and 'a', 'b' and NUL are copied.
    std::memcpy(g_abort_path + 1, path + 1, n);  // all but the first byte
    g_abort_path[0] = path[0];
}

void track_group(int slot, pid_t pgid) {
    if (slot >= 0 && slot < kMaxTracked) {
        g_groups[slot] = pgid;
    }
}

// Scans the whole table before adding, so a pid is never entered twice; when the table is full, a
// new pid is silently not tracked.
void track_orphan(pid_t pid, bool on) {
    int free_slot = -1;
    for (int i = 0; i < kMaxTracked; ++i) {
        if (g_orphans[i] == pid) {
            if (!on) {
                g_orphans[i] = 0;
            }
            return;
        }
        if (free_slot < 0 && g_orphans[i] == 0) {
            free_slot = i;
        }
    }
    if (on && free_slot >= 0) {
        g_orphans[free_slot] = pid;
    }
}

}  // namespace tech_bundle
