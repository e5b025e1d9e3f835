#include "register/current_pid.h"

#include <pthread.h>
#include <unistd.h>

namespace tech_cli {
namespace {

// 0 while unknown. Relaxed atomics: any thread may fill it in, and every
// writer stores the same value.
constinit int32_t g_pid = 0;
constinit pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;

void forget_pid_in_child() {
    __atomic_store_n(&g_pid, 0, __ATOMIC_RELAXED);
}

void install_fork_handler() {
    pthread_atfork(nullptr, nullptr, forget_pid_in_child);
}

}  // namespace

int32_t current_pid() {
    int32_t pid = __atomic_load_n(&g_pid, __ATOMIC_RELAXED);
    if (pid != 0) {
        return pid;
    }
    pthread_once(&g_atfork_once, install_fork_handler);
    pid = static_cast<int32_t>(getpid());
    __atomic_store_n(&g_pid, pid, __ATOMIC_RELAXED);
    return pid;
}

}  // namespace tech_cli
