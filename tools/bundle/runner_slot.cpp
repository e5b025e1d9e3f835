#include "runner_slot.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "head_tail.h"

extern char **environ;

namespace tech_bundle {

namespace {

// What a command's process starts with: stdin from /dev/null, stdout and
// stderr on the pipe's write end, a process group of its own, an empty
// signal mask and the default handling of the signals tech-bundle
// handles or ignores. Destroyed with its holder.
class SpawnSetup {
  public:
    SpawnSetup() {
        actions_rc_ = posix_spawn_file_actions_init(&actions);
        attr_rc_ = posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        if (actions_rc_ == 0) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attr_rc_ == 0) {
            posix_spawnattr_destroy(&attr);
        }
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    // 0, or the error of the first call that failed.
    int prepare(int out) {
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) {
            sigaddset(&defaults, s);
        }
        int rc = actions_rc_ != 0 ? actions_rc_ : attr_rc_;
        const auto step = [&rc](int result) { rc = rc != 0 ? rc : result; };
        if (rc == 0) {
            step(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
            step(posix_spawn_file_actions_adddup2(&actions, out, 1));
            step(posix_spawn_file_actions_adddup2(&actions, out, 2));
            step(posix_spawnattr_setsigmask(&attr, &none));
            step(posix_spawnattr_setsigdefault(&attr, &defaults));
            step(posix_spawnattr_setpgroup(&attr, 0));
            step(posix_spawnattr_setflags(
                &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
        }
        return rc;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

  private:
    int actions_rc_ = 0;
    int attr_rc_ = 0;
};

// Adds O_NONBLOCK to fd's status flags, keeping the others. False with
// errno set when they cannot be read or set.
bool add_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Puts n bytes that came at the output's offset slot->total into the
// slot's file: the head in place, the rest into the ring, of which a piece
// larger than the ring keeps only its last bytes. Once the file cannot take
// more, what it holds from its start stays and nothing more is written: a
// ring that was being overwritten no longer holds the newest bytes in
// order, so then only the head stays.
void store(Slot *slot, const char *data, std::size_t n, uint64_t cap) {
    const uint64_t head = head_share(cap);
    const uint64_t ring = cap - head;
    uint64_t at = slot->total;
    const auto put = [slot, head](const char *p, std::size_t len, uint64_t pos, uint64_t from) {
        if (pwrite_all(slot->file.get(), p, len, pos)) {
            return true;
        }
        // A full disk. Before the ring wrapped the file holds the output
        // up to this write; after, its ring is a mix of old and new.
        slot->file_failed = true;
        slot->file_error = errno != 0 ? errno : EIO;
        slot->kept = pos == from ? from : head;
        return false;
    };
    if (at < head) {
        const auto take = static_cast<std::size_t>(std::min<uint64_t>(head - at, n));
        if (!put(data, take, at, at)) {
            return;
        }
        data += take;
        n -= take;
        at += take;
    }
    if (ring == 0) {
        return;
    }
    if (n > ring) {  // the ring's size is all of it that can stay
        data += n - ring;
        at += n - ring;
        n = static_cast<std::size_t>(ring);
    }
    while (n > 0) {
        const uint64_t pos = head + (at - head) % ring;
        const auto take = static_cast<std::size_t>(std::min<uint64_t>(head + ring - pos, n));
        if (!put(data, take, pos, at)) {
            return;
        }
        data += take;
        n -= take;
        at += take;
    }
}

}  // namespace

// An exec failure that no later command can escape: the runner program
// itself is missing or cannot be run.
bool runner_unusable(int err) {
    switch (err) {
        case ENOENT:
        case EACCES:
        case EPERM:
        case ENOEXEC:
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG:
        case EISDIR:
            return true;
        default:
            return false;
    }
}

// The process ids whose parent is this process, from /proc; pgid of each.
std::map<pid_t, pid_t> own_children() {
    std::map<pid_t, pid_t> kids;
    const pid_t self = getpid();
    DIR *d = opendir("/proc");
    if (d == nullptr) {
        return kids;
    }
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        Fd fd(open(path, O_RDONLY | O_CLOEXEC));
        char buf[512];
        const ssize_t n = fd.valid() ? read(fd.get(), buf, sizeof buf - 1) : -1;
        if (n <= 0) {
            continue;
        }
        buf[n] = '\0';
        // "pid (comm) state ppid pgrp ...": comm may hold anything, so the
        // fields are read after its last ')'.
        const char *p = std::strrchr(buf, ')');
        char state = 0;
        long ppid = 0;
        long pgrp = 0;
        if (p != nullptr && std::sscanf(p + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
            ppid == self) {
            kids[static_cast<pid_t>(pid)] = static_cast<pid_t>(pgrp);
        }
    }
    closedir(d);
    return kids;
}

// Starts PROGRAM ARG... COMMAND with stdin from /dev/null and stdout and
// stderr on one pipe, as the leader of a new process group. Default signal
// handling and an empty mask in the child. On failure *err is the errno.
bool spawn(const RunLimits &limits, const std::string &command, Slot *slot, std::string *error,
           int *err) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *err = errno;
        *error = std::string("pipe: ") + std::strerror(errno) + "\n";
        return false;
    }
    Fd r(fds[0]);
    Fd w(fds[1]);
    std::vector<char *> argv;
    for (const std::string &a : limits.cli) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(const_cast<char *>(command.c_str()));
    argv.push_back(nullptr);
    SpawnSetup setup;
    if (const int rc = setup.prepare(w.get()); rc != 0) {
        *err = rc;
        *error = std::string("cannot set up a command's process: ") + std::strerror(rc) + "\n";
        return false;
    }
    // The read end must not block: the loop reads every pipe that polls
    // readable until it is empty.
    if (!add_nonblocking(r.get())) {
        *err = errno;
        *error = std::string("pipe: ") + std::strerror(errno) + "\n";
        return false;
    }
    const int rc =
        posix_spawnp(&slot->pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) {
        *err = rc;
        *error = "cannot run " + limits.cli[0] + ": " + std::strerror(rc) + "\n";
        return false;
    }
    slot->out = std::move(r);
    return true;
}

// Reads what is there into the slot's file through one fixed buffer, so
// that the command never blocks on a full pipe, however much it writes.
void drain(Slot *slot, uint64_t cap) {
    char buf[65536];
    // A bounded number of reads: a writer as fast as this loop must not
    // keep it from the other slots and the time limits.
    for (int reads = 0; reads < 16; ++reads) {
        const ssize_t n = read(slot->out.get(), buf, sizeof buf);
        if (n > 0) {
            if (!slot->file_failed) {
                store(slot, buf, static_cast<std::size_t>(n), cap);
                if (!slot->file_failed) {
                    slot->kept = std::min(slot->total + static_cast<uint64_t>(n), cap);
                }
            }
            slot->total += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            slot->out.reset();
        }
        if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

// What the slot's file holds of the output: all of it; or its head and
// the ring's bytes oldest first, cut at line ends; or, after the file
// failed, what it held from its start.
Captured captured(const Slot &slot, uint64_t cap, bool redact) {
    Captured c;
    c.fd = slot.file.get();
    if (!slot.file_failed && slot.total <= cap) {
        c.len = slot.total;
        return c;
    }
    std::vector<Span> tail;
    Span head{0, slot.kept};
    if (!slot.file_failed) {
        const uint64_t h = head_share(cap);
        const uint64_t ring = cap - h;
        head.len = h;
        if (ring > 0) {
            const uint64_t oldest = h + (slot.total - h) % ring;
            tail.push_back({oldest, h + ring - oldest});
            if (oldest > h) {
                tail.push_back({h, oldest - h});
            }
        }
    }
    const HeadTail ht = cut_at_lines(c.fd, head, std::move(tail), slot.total, false, redact);
    c.len = ht.head.len;
    c.marker = ht.marker;
    c.tail = ht.tail;
    c.cut_bytes = ht.cut_bytes;
    return c;
}

void fill_result(const Slot &slot, const Captured &cap, int64_t now, CommandResult *res) {
    res->duration_ms = now - slot.start_ms;
    res->output_bytes = slot.total;
    res->cut_bytes = cap.cut_bytes;
    res->exited = WIFEXITED(slot.wstatus);
    res->exit_code = res->exited ? WEXITSTATUS(slot.wstatus) : 0;
    res->term_signal = WIFSIGNALED(slot.wstatus) ? WTERMSIG(slot.wstatus) : 0;
    if (slot.timed_out) {
        res->status = CommandStatus::kTimedOut;
    } else if (slot.file_error == ENOSPC || slot.file_error == EDQUOT) {
        res->status = CommandStatus::kNoSpace;
    } else if (cap.cut_bytes > 0) {
        res->status = CommandStatus::kTruncated;
    } else if (res->exited && res->exit_code == 0) {
        res->status = CommandStatus::kOk;
    } else {
        res->status = CommandStatus::kFailed;
    }
}

}  // namespace tech_bundle
