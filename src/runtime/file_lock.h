// The whole-file write lock that the spool's writers and its drain take on
// a lock file, with one policy for waiting while another process holds it.
// libc only: the library, the collector and tech-bundle use the same code.
#pragma once

#include "runtime/deadline.h"

namespace tech_cli {

enum class LockWait {
    kTaken,    // the lock is held until the descriptor closes
    kBusy,     // still held by another process at the deadline
    kStopped,  // the stop check said so while waiting
    kFailed,   // the lock cannot be had at all (errno says why)
};

// Asked after each pause of a wait: true ends the wait at once.
using StopCheck = bool (*)();

// Takes the write lock on the whole of fd (F_SETLK from offset 0 with no
// length: however long the file grows). A lock that another process holds
// is tried again after pauses that start at 0.5 ms and double up to 2 ms,
// never past deadline: holders keep it for one append, so the first
// retries come quickly, and a lock let go is taken within 2 ms. A signal
// resumes a pause for what is left of it. A deadline already passed makes
// it a single try. kBusy leaves errno as the last try set it (EAGAIN or
// EACCES); stop may be null.
LockWait lock_whole_file(int fd, const Deadline &deadline, StopCheck stop = nullptr);

}  // namespace tech_cli
