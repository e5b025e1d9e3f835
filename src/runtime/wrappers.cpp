// Null-tolerant wrappers over libc, and the library lock.
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "export.h"
#include "runtime/lock.h"

namespace tech_cli {
namespace {

// The library's only lock. Recursive, and usable before any constructor
// has run, since the kind is part of the static initial value. Never
// destroyed.
constinit pthread_mutex_t tech_cli_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

}  // namespace

int32_t lock_logged(pthread_mutex_t *mutex) {
    const int rc = ::pthread_mutex_lock(mutex);
    if (rc == 0) {
        return 0;
    }
    tech_cli_debug("tech-cli-lib: %s pthread_mutex_lock fail, err: %s.\r\n", "tech_cli_lock",
                   std::strerror(rc));
    return -1;
}

}  // namespace tech_cli

TECH_CLI_API void *tech_cli_malloc(uint64_t size) {
    void *block = std::malloc(size);
    if (block != nullptr) {
        std::memset(block, 0, size);
    }
    return block;
}

TECH_CLI_API void tech_cli_free(void *ptr) {
    if (ptr != nullptr) {
        std::free(ptr);
    }
}

TECH_CLI_API int32_t tech_cli_strcmp(const char *a, const char *b) {
    if (a == nullptr) {
        return b == nullptr ? 0 : -1;
    }
    if (b == nullptr) {
        return 1;
    }
    return std::strcmp(a, b);
}

TECH_CLI_API int32_t tech_cli_strlen(const char *s) {
    return s != nullptr ? static_cast<int32_t>(std::strlen(s)) : 0;
}

TECH_CLI_API int32_t tech_cli_lock(void) {
    return tech_cli::lock_logged(&tech_cli::tech_cli_mutex);
}

TECH_CLI_API int32_t tech_cli_unlock(void) {
    return ::pthread_mutex_unlock(&tech_cli::tech_cli_mutex);
}
