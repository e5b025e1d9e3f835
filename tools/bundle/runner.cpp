#include "runner.h"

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

#include "runner_slot.h"
#include "signals.h"
#include "util.h"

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
