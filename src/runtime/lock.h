// The library lock, for code inside the library that must reach the mutex
// itself (tests of the failure path use a mutex of their own).
#pragma once

#include <pthread.h>

#include <cstdint>

namespace tech_cli {

// Locks mutex, waiting while another thread holds it. Returns 0 when held;
// otherwise logs "tech-cli-lib: tech_cli_lock pthread_mutex_lock fail,
// err: %s.\r\n" with the error text and returns -1.
int32_t lock_logged(pthread_mutex_t *mutex);

}  // namespace tech_cli
