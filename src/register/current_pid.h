// Process id for log records of the registration and spool code.
#pragma once

#include <cstdint>

namespace tech_cli {

// The calling process's id. libc no longer caches getpid(), and every
// registration record prints the pid, so the value is kept here and
// forgotten in the child of every fork (pthread_atfork): a registration on
// a cached connection then costs no system call beyond its budget.
int32_t current_pid();

}  // namespace tech_cli
