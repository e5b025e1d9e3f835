// Switching a descriptor between blocking and non-blocking mode.
#pragma once

namespace tech_cli {

// Clears (blocking) or sets O_NONBLOCK in the status flags. Returns the
// result of writing the flags back: 0, or -1 with errno set. When the flags
// cannot be read (the descriptor is not open) nothing is written back and
// the result is -1.
int set_blocking(int fd, bool blocking);

}  // namespace tech_cli
