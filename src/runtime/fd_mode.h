// Switching a descriptor between blocking and non-blocking mode, and
// waiting for a non-blocking one to become ready.
#pragma once

namespace tech_cli {

// Clears (blocking) or sets O_NONBLOCK in the status flags. The flags are
// written back only when the mode changes: callers switch before every
// operation, and a descriptor used the same way each time (the cached
// collector connection) then costs one F_GETFL, not a write as well.
// Returns 0 (also when nothing had to change), or -1 with errno set; when
// the flags cannot be read (the descriptor is not open) nothing is written
// and the result is -1.
int set_blocking(int fd, bool blocking);

// Waits in poll until fd reports one of events, or until timeout_ms have
// passed (a negative timeout: no limit). A signal that cuts the poll short
// resumes it with the time that remains, so a caller whose process runs a
// timer signal waits as long as one without. Returns poll's result: 1 when
// ready, 0 when the time ran out, -1 with errno on another error.
int wait_ready(int fd, short events, int timeout_ms);

}  // namespace tech_cli
