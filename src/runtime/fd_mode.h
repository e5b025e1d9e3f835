// Switching a descriptor between blocking and non-blocking mode.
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

}  // namespace tech_cli
