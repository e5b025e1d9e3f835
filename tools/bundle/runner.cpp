#include "runner.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "signals.h"
#include "util.h"

extern char **environ;

namespace tech_bundle {

namespace {

struct Slot {
    std::size_t index = 0;
    pid_t pid = -1;
    Fd out;
    std::string buf;
    uint64_t total = 0;
    int64_t start_ms = 0;
    int64_t term_at = 0;  // SIGTERM to the group at this time
    int64_t kill_at = 0;  // SIGKILL, once SIGTERM was sent
    bool termed = false;
    bool timed_out = false;
    bool reaped = false;
    int wstatus = 0;
};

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
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, w.get(), 2);
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) {
        sigaddset(&defaults, s);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawnp(&slot->pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        *err = rc;
        *error = "cannot run " + limits.cli[0] + ": " + std::strerror(rc) + "\n";
        return false;
    }
    fcntl(r.get(), F_SETFL, O_NONBLOCK);
    slot->out = std::move(r);
    return true;
}

// Reads what is there; the rest beyond the cap is read and dropped so
// that the command never blocks on a full pipe.
void drain(Slot *slot, uint64_t cap) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(slot->out.get(), buf, sizeof buf);
        if (n > 0) {
            const uint64_t room = slot->buf.size() < cap ? cap - slot->buf.size() : 0;
            slot->buf.append(buf, static_cast<std::size_t>(std::min<uint64_t>(room, n)));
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

void fill_result(const Slot &slot, uint64_t cap, int64_t now, CommandResult *res) {
    res->duration_ms = now - slot.start_ms;
    res->output_bytes = slot.total;
    res->exited = WIFEXITED(slot.wstatus);
    res->exit_code = res->exited ? WEXITSTATUS(slot.wstatus) : 0;
    res->term_signal = WIFSIGNALED(slot.wstatus) ? WTERMSIG(slot.wstatus) : 0;
    if (slot.timed_out) {
        res->status = "timed-out";
    } else if (slot.total > cap) {
        res->status = "truncated";
    } else if (res->exited && res->exit_code == 0) {
        res->status = "ok";
    } else {
        res->status = "failed";
    }
}

class Loop {
  public:
    Loop(std::vector<CommandResult> *results, const RunLimits &limits,
         const std::function<void(CommandResult &, std::string &)> &on_output,
         const RunObserver &observer)
        : results_(*results), limits_(limits), on_output_(on_output), observer_(observer) {}

    StopReason run();

  private:
    bool start_next();
    void stop_all(int64_t now);
    void escalate(int64_t now);
    void reap_and_finish(int64_t now);
    int poll_timeout(int64_t now) const;
    void wait_for_events(int64_t now);
    void tick(int64_t now);

    std::vector<CommandResult> &results_;
    const RunLimits &limits_;
    const std::function<void(CommandResult &, std::string &)> &on_output_;
    const RunObserver &observer_;
    std::vector<Slot> slots_;
    std::size_t next_ = 0;
    int done_ = 0;
    StopReason stop_ = StopReason::none;
    int64_t last_tick_ = 0;
};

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
    if (!spawn(limits_, results_[i].text, &slot, &error, &err)) {
        const bool transient = err == EMFILE || err == ENFILE || err == EAGAIN || err == ENOMEM;
        if (transient && !slots_.empty()) {
            return false;
        }
        ++next_;
        CommandResult &res = results_[i];
        res.status = "failed";
        res.exited = true;
        res.exit_code = 127;
        on_output_(res, error);
        ++done_;
        if (observer_.finished) {
            observer_.finished(done_, static_cast<int>(results_.size()), res);
        }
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

void Loop::escalate(int64_t now) {
    for (Slot &s : slots_) {
        if (!s.termed && now >= s.term_at) {
            kill(-s.pid, SIGTERM);
            s.termed = true;
            s.timed_out = true;
            s.kill_at = now + limits_.kill_grace_ms;
        } else if (s.termed && now >= s.kill_at && (!s.reaped || s.out.valid())) {
            kill(-s.pid, SIGKILL);
            s.kill_at = now + limits_.kill_grace_ms;
        }
    }
}

void Loop::reap_and_finish(int64_t now) {
    for (std::size_t k = 0; k < slots_.size();) {
        Slot &s = slots_[k];
        if (!s.reaped && waitpid(s.pid, &s.wstatus, WNOHANG) == s.pid) {
            s.reaped = true;
        }
        if (!s.reaped || s.out.valid()) {
            ++k;
            continue;
        }
        CommandResult &res = results_[s.index];
        fill_result(s, limits_.max_output, now, &res);
        on_output_(res, s.buf);
        ++done_;
        if (observer_.finished) {
            observer_.finished(done_, static_cast<int>(results_.size()), res);
        }
        slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(k));
    }
}

int Loop::poll_timeout(int64_t now) const {
    int64_t wait = 200;  // progress ticks
    for (const Slot &s : slots_) {
        if (!s.out.valid()) {
            wait = std::min<int64_t>(wait, 5);  // exited pipe, child not reaped yet
        }
        wait = std::min(wait, (s.termed ? s.kill_at : s.term_at) - now);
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
    if (!observer_.tick || now - last_tick_ < 100) {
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
    const std::size_t jobs = static_cast<std::size_t>(std::min(limits_.jobs, kMaxTracked));
    while (next_ < results_.size() || !slots_.empty()) {
        int64_t now = now_ms();
        if (stop_ == StopReason::none && signals_received() > 0) {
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
        reap_and_finish(now);
        for (std::size_t k = slots_.size(); k < jobs; ++k) {
            track_group(static_cast<int>(k), 0);
        }
        tick(now);
    }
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

StopReason run_commands(std::vector<CommandResult> *results, const RunLimits &limits,
                        const std::function<void(CommandResult &, std::string &)> &on_output,
                        const RunObserver &observer) {
    Loop loop(results, limits, on_output, observer);
    return loop.run();
}

}  // namespace tech_bundle
