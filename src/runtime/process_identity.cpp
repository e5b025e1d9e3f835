/*
 * Keeps the process name and pid in constant-initialised statics, usable before any constructor
 * has run. The pid is fetched on first use and then served from the cache until a fork clears it
 * in the child.
 */
#include "runtime/process_identity.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>

namespace tech_cli {
namespace {

constexpr std::size_t kClientNameMax = kClientNameSize - 1;  // characters kept

constinit std::array<char, kClientNameSize> tech_client_name{};

// 0 while unknown. Relaxed atomic accesses: any thread may fill it in, and
// every writer stores the same value.
constinit int32_t g_pid = 0;
constinit pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;

std::atomic_ref<int32_t> cached_pid() {
    return std::atomic_ref<int32_t>(g_pid);
}

void forget_pid_in_child() {
    cached_pid().store(0, std::memory_order_relaxed);
}

void install_fork_handler() {
    const int rc = ::pthread_atfork(nullptr, nullptr, forget_pid_in_child);
    (void)rc;
}

}  // namespace

const char *client_name() {
    return tech_client_name.data();
}

void set_client_name(const char *name) {
    // Clearing all 33 bytes removes the tail of a longer earlier name and supplies the NUL, since
    // the loop writes no further than index 31.
    tech_client_name.fill('\0');
    if (name == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < kClientNameMax && name[i] != '\0'; ++i) {
        tech_client_name[i] = name[i];
    }
}

int32_t current_pid() {
    int32_t pid = cached_pid().load(std::memory_order_relaxed);
    if (pid != 0) {
        return pid;
    }
    ::pthread_once(&g_atfork_once, install_fork_handler);
    pid = static_cast<int32_t>(::getpid());
    // Storing before the handler is registered would let a child forked in between keep its
    // parent's pid.
    cached_pid().store(pid, std::memory_order_relaxed);
    return pid;
}

}  // namespace tech_cli
