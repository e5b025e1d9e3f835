// What makes a collector the only one of its working directory, and what
// it checks before it trusts that directory: the chain of directories below
// the temporary root, an exclusive lock held for the process's whole life,
// a probe of the socket name before anything there is removed, and a pid
// file that nothing planted at its name can redirect.
#pragma once

#include <sys/types.h>

#include <string>

#include "runtime/unique_fd.h"

namespace tech_collector {

// The collector's lock file in the working directory. Held with an
// exclusive fcntl lock by the serving collector and by `--once` while it
// drains; the library never opens it.
inline constexpr const char kInstanceLockName[] = "/mng/tech_support/.tech_collector.lock";

// Checks "<root>/mng" and "<root>/mng/tech_support": each, when present,
// must be a real directory (not a symbolic link) owned by this process's
// effective user or by root. A missing one is fine (it is created with the
// library's own call afterwards). On refusal *why names the directory.
bool working_chain_ok(const std::string &root, std::string *why);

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

// The pid file: opened before the collector listens, written once it is
// ready, locked for the collector's life so that no second collector
// overwrites it, and removed when the collector ends, so that no stale pid
// is left for a script to signal. Never follows a symbolic link at the
// name and refuses anything but a regular file with one link.
class PidFile {
  public:
    PidFile() = default;
    PidFile(const PidFile &) = delete;
    PidFile &operator=(const PidFile &) = delete;
    // Removes the name while the lock is still held, and only when it is
    // still this file (not one put there since).
    ~PidFile();

    // False with *why when the name cannot be used; nothing is written.
    bool open(const std::string &path, std::string *why);
    // Replaces the file's content with "<pid>\n".
    bool write_pid();

  private:
    tech_cli::UniqueFd fd_;
    std::string path_;
};

}  // namespace tech_collector
