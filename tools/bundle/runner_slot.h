// One running command of the runner: its process, its output pipe and
// the temporary file its output is kept in, and the steps that start it,
// read its output and turn its end into a result.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>

#include "runner.h"
#include "util.h"

namespace tech_bundle {

struct Slot {
    std::size_t index = 0;
    pid_t pid = -1;
    Fd out;
    // The output so far: its first head_share(cap) bytes, then the rest of
    // the cap as a ring of the newest bytes once the output is over it.
    Fd file;
    uint64_t kept = 0;  // bytes from the file's start that hold the output as it came
    bool file_failed = false;
    int file_error = 0;  // why the file took no more (a full output folder)
    uint64_t total = 0;
    int64_t start_ms = 0;
    int64_t term_at = 0;   // SIGTERM to the group at this time
    int64_t kill_at = 0;   // SIGKILL, once SIGTERM was sent
    int64_t close_at = 0;  // pipe closed, once SIGKILL was sent
    bool termed = false;
    bool killed = false;
    bool timed_out = false;
    bool reaped = false;
    int wstatus = 0;
};

// Temporary files for the outputs: unnamed (O_TMPFILE) in dir, or, where
// the file system has none, created exclusively in a private 0700 folder
// and unlinked at once.
class TempFiles {
  public:
    explicit TempFiles(std::string dir) : dir_(std::move(dir)) {}
    ~TempFiles() {
        if (!private_.empty()) {
            rmdir(private_.c_str());
        }
    }
    TempFiles(const TempFiles &) = delete;
    TempFiles &operator=(const TempFiles &) = delete;

    Fd make() {
        if (!private_.empty()) {
            return in_private();
        }
        Fd fd(open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (fd.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
            return fd;
        }
        std::string tmpl = dir_ + "/.tech-bundle-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            return Fd();
        }
        private_ = tmpl;
        return in_private();
    }

  private:
    Fd in_private() {
        const std::string name = private_ + "/" + std::to_string(++serial_);
        Fd fd(open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.valid()) {
            unlink(name.c_str());
        }
        return fd;
    }
    std::string dir_;
    std::string private_;
    unsigned serial_ = 0;
};

// An exec failure that no later command can escape (see the definition).
bool runner_unusable(int err);
// The children of this process that are not reaped yet, with their groups.
std::map<pid_t, pid_t> own_children();
// Starts the runner with command in a process group of its own; on
// failure *error says why and *err is the errno.
bool spawn(const RunLimits &limits, const std::string &command, Slot *slot, std::string *error,
           int *err);
// Reads what the pipe holds into the slot's file, at most cap kept.
void drain(Slot *slot, uint64_t cap);
// The slot's kept output, as the caller reads it.
Captured captured(const Slot &slot, uint64_t cap, bool redact);
// The command's result from how its process ended.
void fill_result(const Slot &slot, const Captured &cap, int64_t now, CommandResult *res);

}  // namespace tech_bundle
