#include "runner.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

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

#include "signals.h"
#include "util.h"

extern char **environ;

namespace tech_bundle {

namespace {

// After SIGKILL, the output pipe gets this long to deliver what is in it;
// then the read end is closed even if a process outside the group holds
// the write end.
constexpr int64_t kPipeCloseMs = 250;
// A leader that SIGKILL has not ended by then (stuck in the kernel) no
// longer holds its slot; it is reaped with the leftovers at the end.
constexpr int64_t kGiveUpMs = 1000;
// How often the processes adopted as subreaper are looked for.
constexpr int64_t kOrphanScanMs = 250;
// How long the final sweep may take to end what the commands left.
constexpr int64_t kSweepMs = 2000;
// The exit status of a command that never started, as a shell reports a
// command it cannot run.
constexpr int kCannotRunExit = 127;
// The longest one wait for output lasts with nothing due sooner: the
// progress line and the look for adopted processes go on meanwhile.
constexpr int64_t kIdleWaitMs = 200;
// A leader whose pipe has closed is about to exit: it is looked for again
// this soon, so that its slot frees at once.
constexpr int64_t kReapWaitMs = 5;
// The progress line is redrawn at most this often: faster is flicker.
constexpr int64_t kTickMs = 100;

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

class Loop {
  public:
    Loop(std::vector<CommandResult> *results, const RunLimits &limits,
         const std::function<void(CommandResult &, Captured &)> &on_output,
         const RunObserver &observer)
        : results_(*results),
          limits_(limits),
          on_output_(on_output),
          observer_(observer),
          temps_(limits.temp_dir.empty() ? "." : limits.temp_dir) {}

    StopReason run();
    const std::string &runner_error() const { return runner_error_; }

  private:
    bool start_next();
    void stop_all(int64_t now);
    void escalate(int64_t now);
    void reap_and_finish(int64_t now);
    int poll_timeout(int64_t now) const;
    void wait_for_events(int64_t now);
    void tick(int64_t now);
    void finish_unstarted(std::size_t i, const std::string &error);
    void end_orphans(bool all);
    void sweep();

    std::vector<CommandResult> &results_;
    const RunLimits &limits_;
    const std::function<void(CommandResult &, Captured &)> &on_output_;
    const RunObserver &observer_;
    TempFiles temps_;
    std::vector<Slot> slots_;
    std::size_t next_ = 0;
    int done_ = 0;
    StopReason stop_ = StopReason::none;
    std::string runner_error_;
    int64_t last_tick_ = 0;
    int64_t last_scan_ = 0;
    // Adopted processes, with the commands that were running when each was
    // first seen: one of them started it, so it is ended once all of them
    // have ended.
    std::map<pid_t, std::vector<std::size_t>> orphans_;
};

void Loop::finish_unstarted(std::size_t i, const std::string &error) {
    CommandResult &res = results_[i];
    res.status = CommandStatus::kFailed;
    res.exited = true;
    res.exit_code = kCannotRunExit;
    Captured cap;
    cap.text = error;
    on_output_(res, cap);
    ++done_;
    if (observer_.finished) {
        observer_.finished(done_, static_cast<int>(results_.size()), res);
    }
}

// Kills and reaps the adopted processes whose commands have all ended (with
// their process groups), or every one of them when all is set. A process in
// the group of a running command is left to that command's end.
void Loop::end_orphans(bool all) {
    std::set<std::size_t> live;
    std::set<pid_t> leaders;
    for (const Slot &s : slots_) {
        live.insert(s.index);
        leaders.insert(s.pid);
    }
    std::map<pid_t, std::vector<std::size_t>> still;
    for (const auto &[pid, pgid] : own_children()) {
        if (leaders.count(pid) != 0 || (!all && leaders.count(pgid) != 0)) {
            continue;
        }
        std::vector<std::size_t> owners;
        if (const auto it = orphans_.find(pid); it != orphans_.end()) {
            owners = it->second;
        } else {
            owners.assign(live.begin(), live.end());
        }
        const bool owner_running = std::any_of(owners.begin(), owners.end(),
                                               [&](std::size_t i) { return live.count(i) != 0; });
        if (all || !owner_running) {
            if (pgid > 0 && pgid != getpgrp()) {
                kill(-pgid, SIGKILL);
            }
            kill(pid, SIGKILL);
            track_orphan(pid, false);
            waitpid(pid, nullptr, WNOHANG);
            continue;
        }
        track_orphan(pid, true);
        still[pid] = std::move(owners);
    }
    orphans_ = std::move(still);
}

// After the last slot: ends whatever the commands left, until nothing of
// theirs is left or kSweepMs passed (a process stuck in the kernel).
void Loop::sweep() {
    const int64_t until = now_ms() + kSweepMs;
    for (;;) {
        end_orphans(true);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (own_children().empty() || now_ms() >= until) {
            return;
        }
        usleep(10000);
    }
}

// False when the command could not start for want of descriptors or
// processes while others run: it waits for one of them to end.
bool Loop::start_next() {
    const std::size_t i = next_;
    if (refused(results_[i])) {
        ++next_;
        ++done_;
        return true;
    }
    Slot slot;
    slot.index = i;
    slot.start_ms = now_ms();
    slot.term_at = slot.start_ms + limits_.command_timeout_ms;
    std::string error;
    int err = 0;
    slot.file = temps_.make();
    if (!slot.file.valid()) {
        err = errno;
        error = "cannot create a temporary file in " + limits_.temp_dir + ": " +
                std::strerror(errno) + "\n";
    }
    if (!slot.file.valid() || !spawn(limits_, results_[i].text, &slot, &error, &err)) {
        const bool transient = err == EMFILE || err == ENFILE || err == EAGAIN || err == ENOMEM;
        if (transient && !slots_.empty()) {
            return false;
        }
        if (slot.file.valid() && runner_unusable(err)) {
            // Every command would fail the same way: stop here, say why.
            stop_ = StopReason::no_runner;
            runner_error_ = error.substr(0, error.size() - 1);
            next_ = results_.size();
            return true;
        }
        ++next_;
        finish_unstarted(i, error);
        return true;
    }
    ++next_;
    slots_.push_back(std::move(slot));
    return true;
}

// Ends every running command: SIGTERM to its group now, SIGKILL later.
void Loop::stop_all(int64_t now) {
    for (Slot &s : slots_) {
        if (!s.termed) {
            s.term_at = now;
        }
    }
}

// SIGTERM at the time limit, SIGKILL after the grace, and the pipe closed
// shortly after that: a process outside the group that holds the pipe (a
// helper that left with setsid) no longer keeps the slot.
void Loop::escalate(int64_t now) {
    for (Slot &s : slots_) {
        if (!s.termed && now >= s.term_at) {
            kill(-s.pid, SIGTERM);
            s.termed = true;
            s.timed_out = true;
            s.kill_at = now + limits_.kill_grace_ms;
        } else if (s.termed && !s.killed && now >= s.kill_at) {
            kill(-s.pid, SIGKILL);
            s.killed = true;
            s.close_at = now + kPipeCloseMs;
        } else if (s.killed && now >= s.close_at && s.out.valid()) {
            drain(&s, limits_.max_output);
            s.out.reset();
        }
    }
}

void Loop::reap_and_finish(int64_t now) {
    for (std::size_t k = 0; k < slots_.size();) {
        Slot &s = slots_[k];
        // The leader is seen to end but left unreaped until the slot ends:
        // while it is a zombie its pid, the group's id, cannot be reused.
        siginfo_t info{};
        if (!s.reaped &&
            waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == s.pid) {
            s.reaped = true;
        }
        const bool given_up = s.killed && !s.out.valid() && now >= s.close_at + kGiveUpMs;
        if ((!s.reaped && !given_up) || s.out.valid()) {
            ++k;
            continue;
        }
        kill(-s.pid, SIGKILL);  // what the command left in its group
        if (s.reaped) {
            waitpid(s.pid, &s.wstatus, 0);
        } else {
            s.wstatus = SIGKILL;  // reads as "ended by SIGKILL"
        }
        CommandResult &res = results_[s.index];
        Captured cap = captured(s, limits_.max_output, limits_.redact);
        fill_result(s, cap, now, &res);
        on_output_(res, cap);
        ++done_;
        if (observer_.finished) {
            observer_.finished(done_, static_cast<int>(results_.size()), res);
        }
        slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(k));
    }
}

int Loop::poll_timeout(int64_t now) const {
    int64_t wait = kIdleWaitMs;
    for (const Slot &s : slots_) {
        if (!s.out.valid()) {
            wait = std::min(wait, kReapWaitMs);
        }
        wait = std::min(wait, (s.killed   ? (s.out.valid() ? s.close_at : s.close_at + kGiveUpMs)
                               : s.termed ? s.kill_at
                                          : s.term_at) -
                                  now);
    }
    if (stop_ == StopReason::none) {
        wait = std::min(wait, limits_.deadline_ms - now);
    }
    return static_cast<int>(std::max<int64_t>(wait, 0));
}

void Loop::wait_for_events(int64_t now) {
    std::vector<pollfd> fds;
    fds.push_back({signal_wake_fd(), POLLIN, 0});
    for (const Slot &s : slots_) {
        fds.push_back({s.out.valid() ? s.out.get() : -1, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), poll_timeout(now)) <= 0) {
        return;
    }
    if (fds[0].revents != 0) {
        drain_signal_wake();
    }
    for (std::size_t k = 0; k < slots_.size(); ++k) {
        if (fds[k + 1].revents != 0) {
            drain(&slots_[k], limits_.max_output);
        }
    }
}

void Loop::tick(int64_t now) {
    if (!observer_.tick || now - last_tick_ < kTickMs) {
        return;
    }
    last_tick_ = now;
    std::vector<RunningView> running;
    for (const Slot &s : slots_) {
        running.push_back({&results_[s.index].text, now - s.start_ms});
    }
    observer_.tick(done_, static_cast<int>(results_.size()), running);
}

StopReason Loop::run() {
    // Whatever a command starts and leaves behind comes to this process,
    // not to init, so that it can be ended.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::size_t jobs = static_cast<std::size_t>(std::min(limits_.jobs, kMaxTracked));
    while (next_ < results_.size() || !slots_.empty()) {
        int64_t now = now_ms();
        if (stop_ == StopReason::none && stop_requested()) {
            stop_ = StopReason::signal;
        } else if (stop_ == StopReason::none && now >= limits_.deadline_ms) {
            stop_ = StopReason::deadline;
        }
        if (stop_ != StopReason::none) {
            next_ = results_.size();
            stop_all(now);
        }
        while (next_ < results_.size() && slots_.size() < jobs && start_next()) {
        }
        for (std::size_t k = 0; k < slots_.size(); ++k) {
            track_group(static_cast<int>(k), slots_[k].pid);
        }
        escalate(now);
        wait_for_events(now);
        now = now_ms();
        const std::size_t before = slots_.size();
        reap_and_finish(now);
        for (std::size_t k = slots_.size(); k < jobs; ++k) {
            track_group(static_cast<int>(k), 0);
        }
        if (slots_.size() != before || now - last_scan_ >= kOrphanScanMs) {
            last_scan_ = now;
            end_orphans(false);
        }
        tick(now);
    }
    sweep();
    return stop_;
}

}  // namespace

CommandAllowlist::~CommandAllowlist() {
    for (void *code : codes_) {
        pcre2_code_free(static_cast<pcre2_code *>(code));
    }
}

bool CommandAllowlist::add(const std::string &pattern, std::string *error) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    // Anchored at both ends: "show .*" must not let "reload; show x" pass.
    pcre2_code *re =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF,
                      &code, &offset, nullptr);
    if (re == nullptr) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(code, msg, sizeof msg);
        *error = "bad --allow-command pattern '" + pattern + "' at " + std::to_string(offset) +
                 ": " + reinterpret_cast<const char *>(msg);
        return false;
    }
    codes_.push_back(re);
    return true;
}

bool CommandAllowlist::allows(const std::string &command) const {
    if (codes_.empty()) {
        return true;
    }
    for (void *code : codes_) {
        auto *re = static_cast<pcre2_code *>(code);
        pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
        const int rc = md == nullptr ? -1
                                     : pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(command.data()),
                                                   command.size(), 0, 0, md, nullptr);
        pcre2_match_data_free(md);
        if (rc >= 0) {
            return true;
        }
    }
    return false;  // a match that fails or runs out of its limits allows nothing
}

bool runner_startable(const std::vector<std::string> &cli, std::string *error) {
    if (cli.empty() || cli[0].empty()) {
        *error = "cannot run an empty runner";
        return false;
    }
    const std::string &name = cli[0];
    std::vector<std::string> candidates;
    if (name.find('/') != std::string::npos) {
        candidates.push_back(name);
    } else {
        const char *env = std::getenv("PATH");
        const std::string path = env != nullptr ? env : "/bin:/usr/bin";
        std::size_t at = 0;
        for (;;) {
            const std::size_t colon = path.find(':', at);
            const std::string dir = path.substr(at, colon - at);
            candidates.push_back((dir.empty() ? "." : dir) + "/" + name);
            if (colon == std::string::npos) {
                break;
            }
            at = colon + 1;
        }
    }
    int why = ENOENT;
    for (const std::string &c : candidates) {
        struct stat st {};
        if (stat(c.c_str(), &st) != 0) {
            why = errno == ENOENT || errno == ENOTDIR ? why : errno;
            continue;
        }
        if (S_ISREG(st.st_mode) && access(c.c_str(), X_OK) == 0) {
            return true;
        }
        why = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    }
    *error = "cannot run " + name + ": " + std::strerror(why);
    return false;
}

StopReason run_commands(std::vector<CommandResult> *results, const RunLimits &limits,
                        const std::function<void(CommandResult &, Captured &)> &on_output,
                        const RunObserver &observer, std::string *runner_error) {
    Loop loop(results, limits, on_output, observer);
    const StopReason why = loop.run();
    if (runner_error != nullptr) {
        *runner_error = loop.runner_error();
    }
    return why;
}

}  // namespace tech_bundle
