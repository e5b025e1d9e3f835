// Null-tolerant wrappers over libc, and the library lock.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/debug_log.h"
#include "runtime/export.h"
#include "runtime/lock.h"
#include "runtime/wrappers.h"

namespace tech_cli {
namespace {

// The library's only lock. Recursive, and usable before any constructor
// has run, since the kind is part of the static initial value. Never
// destroyed.
constinit pthread_mutex_t tech_cli_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Which thread holds tech_cli_mutex through tech_cli_lock, and how often.
// Only the holder writes them, under the mutex; another thread reading
// holder never finds its own id there. The fork handlers need the depth:
// the child gets a fresh mutex and takes it again as often as the forking
// thread held it. holder is read outside the mutex, so every access is
// atomic (relaxed: a thread only needs to tell its own id from any other).
constinit pthread_t holder = 0;
constinit uint32_t holder_depth = 0;

std::atomic_ref<pthread_t> holder_id() {
    return std::atomic_ref<pthread_t>(holder);
}

// A child forked while another thread held the lock would find it taken
// for good; one forked while this process's own thread held it could not
// unlock it either, since the mutex records the owner by kernel thread id,
// which differs in the child. So the forking thread takes the lock before
// fork (waiting for any holder to finish), the parent releases it, and the
// child starts over with a fresh mutex held as often as before the fork.
void before_fork() {
    const int rc = ::pthread_mutex_lock(&tech_cli_mutex);
    (void)rc;
}

void after_fork_in_parent() {
    const int rc = ::pthread_mutex_unlock(&tech_cli_mutex);
    (void)rc;
}

void after_fork_in_child() {
    constexpr pthread_mutex_t kFresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    tech_cli_mutex = kFresh;
    for (uint32_t i = 0; i < holder_depth; ++i) {
        const int rc = ::pthread_mutex_lock(&tech_cli_mutex);
        (void)rc;
    }
}

constinit pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;

void register_fork_handlers() {
    const int rc = ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    (void)rc;
}

}  // namespace

// Registered before the lock is first taken, so that no thread can hold it
// while a fork goes unguarded.
int32_t library_lock() {
    ::pthread_once(&fork_handlers_once, register_fork_handlers);
    const int32_t rc = lock_logged(&tech_cli_mutex);
    if (rc == 0) {
        holder_id().store(::pthread_self(), std::memory_order_relaxed);
        ++holder_depth;
    }
    return rc;
}

int32_t library_unlock() {
    if (holder_id().load(std::memory_order_relaxed) == ::pthread_self()) {
        if (--holder_depth == 0) {
            holder_id().store(0, std::memory_order_relaxed);
        }
    }
    return ::pthread_mutex_unlock(&tech_cli_mutex);
}

int32_t lock_logged(pthread_mutex_t *mutex) {
    const int rc = ::pthread_mutex_lock(mutex);
    if (rc == 0) {
        return 0;
    }
    debug_log("tech-cli-lib: %s pthread_mutex_lock fail, err: %s.\r\n", "tech_cli_lock",
              std::strerror(rc));
    return -1;
}

void *allocate_zeroed(uint64_t size) {
    void *block = std::malloc(size);
    if (block != nullptr) {
        std::memset(block, 0, size);
    }
    return block;
}

void free_block(void *block) {
    if (block != nullptr) {
        std::free(block);
    }
}

int32_t compare_text(const char *a, const char *b) {
    if (a == nullptr) {
        return b == nullptr ? 0 : -1;
    }
    if (b == nullptr) {
        return 1;
    }
    return std::strcmp(a, b);
}

int32_t text_length(const char *s) {
    return s != nullptr ? static_cast<int32_t>(std::strlen(s)) : 0;
}

}  // namespace tech_cli

TECH_CLI_API void *tech_cli_malloc(uint64_t size) {
    return tech_cli::allocate_zeroed(size);
}

TECH_CLI_API void tech_cli_free(void *ptr) {
    tech_cli::free_block(ptr);
}

TECH_CLI_API int32_t tech_cli_strcmp(const char *a, const char *b) {
    return tech_cli::compare_text(a, b);
}

TECH_CLI_API int32_t tech_cli_strlen(const char *s) {
    return tech_cli::text_length(s);
}

TECH_CLI_API int32_t tech_cli_lock(void) {
    return tech_cli::library_lock();
}

TECH_CLI_API int32_t tech_cli_unlock(void) {
    return tech_cli::library_unlock();
}
