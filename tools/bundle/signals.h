// SIGINT, SIGTERM and SIGHUP (a dropped session): the first asks the run to
// stop and finish a partial bundle; the second aborts at once, ending the
// running commands' process groups and removing the unfinished archive.
#pragma once

#include <sys/types.h>

namespace tech_bundle {

constexpr int kMaxTracked = 256;  // process groups the abort can reach (--jobs limit)

// Installs the handlers and ignores SIGPIPE. False when the wake-up pipe
// cannot be made.
bool install_signal_handlers();
// Becomes readable when a signal arrived.
int signal_wake_fd();
// Number of stop signals received so far.
int signals_received();
// A stop signal arrived: the run, the copies and the waits end early.
bool stop_requested();
// Drains the wake-up pipe.
void drain_signal_wake();

// The path the abort removes; nullptr or "" for none.
void set_abort_path(const char *path);
// Slot 0..kMaxTracked-1 holds a process group to kill on abort; 0 clears it.
void track_group(int slot, pid_t pgid);
// Adds (or, with on false, removes) a process that left its command's group
// and was adopted: the abort kills it and its group too.
void track_orphan(pid_t pid, bool on);

}  // namespace tech_bundle
