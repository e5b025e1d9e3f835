/*
 * Starts child processes, collects what they write and reaps them within a time bound.
 * wait_status() is the base: it polls for the child's end and kills a child that overstays, and
 * the other waits turn its raw status into an exit code or kTimedOut. run_program() adds two pipes
 * that it drains until both end or the deadline passes, and only then reaps the program.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test_support.h"

namespace tech_cli_test {

bool wait_status(pid_t pid, int timeout_ms, int *status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // WNOHANG returns 0 while the child still runs. The deadline is checked after this call,
        // so even a timeout of 0 notices a child that has already ended.
        const pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid) {
            return true;
        }
        // An error such as ECHILD means there is no such child to reap, so nothing is killed and
        // *status carries no result.
        if (r < 0 && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be caught or ignored, so a blocking wait is used here. It leaves no
            // zombie, and *status then tells how the child really ended.
            while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        ::usleep(2000);
    }
}

int exit_code(int status) {
    // A child killed by SIGKILL (9) gives 137, the shell's convention.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int wait_child(pid_t pid, int timeout_ms) {
    int status = 0;
    const bool ended = wait_status(pid, timeout_ms, &status);
    EXPECT_TRUE(ended) << "child " << pid << " did not end within " << timeout_ms << " ms";
    return ended ? exit_code(status) : kTimedOut;
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("signal ") + ::strsignal(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

pid_t fork_child(const std::function<int()> &fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(fn());
    }
    return pid;
}

namespace {

// Runs in the forked child and never returns: 126 means the setup failed, 127 that the exec did.
// The environment is set first, so a PATH in opt.env already steers the execvp() search.
[[noreturn]] void exec_child(const std::vector<std::string> &argv, const ProgramOptions &opt,
                             int out, int err) {
    for (const auto &[k, v] : opt.env) {
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    // Opened before the chdir below, so a relative stdin_path is resolved from the caller's
    // folder, not from opt.cwd.
    const std::string in = opt.stdin_path.empty() ? "/dev/null" : opt.stdin_path;
    const int in_fd = ::open(in.c_str(), O_RDONLY);
    if (in_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
        ::_exit(126);
    }
    if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) {
        ::_exit(126);
    }
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

}  // namespace

ProgramResult run_program(const std::vector<std::string> &argv, const ProgramOptions &opt) {
    ProgramResult r;
    Pipe out;
    Pipe err;
    const pid_t pid = ::fork();
    if (pid == 0) {
        exec_child(argv, opt, out.w, err.w);
    }
    // The parent must give up its write ends, or the reads below would never see the end of the
    // streams.
    out.close_write();
    err.close_write();
    // The status keeps its default kTimedOut here while timed_out stays false; err holds the
    // reason.
    if (pid < 0) {
        r.err = std::string("fork: ") + std::strerror(errno);
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeout_s);
    // Both streams are watched together, so a program that fills one pipe is not stuck while the
    // parent waits on the other.
    pollfd fds[2] = {{out.r, POLLIN, 0}, {err.r, POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll() skips negative descriptors, so a finished stream is left out while the
                // other goes on.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    // After a timeout the bound is 0, which kills a program still running almost at once. The run
    // counts as timed out even if the program ended just then, and the output gathered so far is
    // kept.
    int status = 0;
    // Both pipes at their end: the program has gone or is about to.
    if (wait_status(pid, r.timed_out ? 0 : 10000, &status) && !r.timed_out) {
        r.status = exit_code(status);
    } else {
        r.timed_out = true;
    }
    return r;
}

std::size_t count_of(const std::string &text, const std::string &needle) {
    std::size_t n = 0;
    // Stepping past the whole match keeps occurrences apart: "aa" is found twice in "aaaa", not
    // three times.
    for (std::size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

std::string read_bounded(int fd, std::size_t n, int limit_ms) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buf[4096];
        // Asking for no more than the missing bytes leaves anything beyond n in fd for a later
        // read.
        const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

std::string collector_path() {
    return binary_dir() + "/tools/collector/tech-collector";
}

std::string tech_reg_path() {
    return binary_dir() + "/tools/reg/tech-reg";
}

std::string techsh_path() {
    return binary_dir() + "/tools/techsh/techsh";
}

}  // namespace tech_cli_test
