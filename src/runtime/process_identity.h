// Who the calling process is, as its log records print it: the process id
// of every "(%d: %s)" and "pid(%d)" record, and the process name that
// tech_client_init records for the "(%d: %s)" form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tech_cli {

inline constexpr std::size_t kClientNameSize = 33;  // 32 characters and the NUL

// The process name: empty until the first start-up call, always
// NUL-terminated, never null.
const char *client_name();

// Keeps the first 32 characters of name (a null name counts as empty).
// Called by start-up only, which the process calls from one thread.
void set_client_name(const char *name);

// The calling process's id. libc no longer caches getpid(), and records
// print the pid on every registration, so the value is kept here and
// forgotten in the child of every fork (pthread_atfork): a registration on
// a cached connection then costs no system call beyond its budget.
int32_t current_pid();

}  // namespace tech_cli
