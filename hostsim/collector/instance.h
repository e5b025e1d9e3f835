// What makes a collector the only one of its working directory: an
// exclusive lock held for the process's whole life, and a probe of the
// socket name before anything there is removed.
#pragma once

#include <sys/types.h>

#include <string>

#include "runtime/unique_fd.h"

namespace tech_collector {

// The collector's lock file in the working directory. Held with an
// exclusive fcntl lock by the serving collector and by `--once` while it
// drains; the library never opens it.
inline constexpr const char kInstanceLockName[] = "/mng/tech_support/.tech_collector.lock";

// The exclusive lock of one working directory.
class InstanceLock {
  public:
    enum class Result { kHeld, kBusy, kRefused };

    // Opens (creating, 0660 less the umask) the lock file at path and
    // takes the lock without waiting. kBusy: another process holds it, its
    // pid in *holder (0 when the kernel does not say, as for a holder in
    // another pid namespace). kRefused: the file cannot be used; *why says
    // why.
    Result acquire(const std::string &path, pid_t *holder, std::string *why);

  private:
    tech_cli::UniqueFd fd_;
};

// Whether something listens at the socket name (cut to the 107 characters
// of an address, as the listener binds it). *peer is the listener's pid
// when the kernel gives it, else 0. A refused connection (a socket left
// behind by a dead listener) and a missing name are not an answer.
bool socket_answers(const std::string &path, pid_t *peer);

}  // namespace tech_collector
