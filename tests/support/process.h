// Processes of the tests: programs run to their end with their output
// captured, children reaped within a bound, waits on conditions, and the
// paths of the programs the build makes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tech_cli_test {

// What wait_child and run_program report for a child that had to be
// killed because it did not end within its bound.
inline constexpr int kTimedOut = -1;

// Waits up to timeout_ms for the child, which must be ours, and reaps it;
// the raw wait status goes to *status. A child still running then is
// killed by its pid and reaped, and false is returned.
bool wait_status(pid_t pid, int timeout_ms, int *status);
// Reaps the child within the bound: its exit code, 128 + the number of the
// signal that ended it, or kTimedOut when it had to be killed.
int wait_child(pid_t pid, int timeout_ms = 60000);
// The exit code or 128 + signal of a raw wait status.
int exit_code(int status);
// "exit 3", "signal Killed", ...: a raw wait status for a failure message.
std::string describe_status(int status);

// Forks; the child runs fn and leaves with its result through _exit, so no
// test framework state of the parent is flushed twice.
pid_t fork_child(const std::function<int()> &fn);

struct ProgramResult {
    int status = kTimedOut;  // exit code, 128 + signal, or kTimedOut
    bool timed_out = false;
    std::string out;  // standard output
    std::string err;  // standard error
};

struct ProgramOptions {
    std::vector<std::pair<std::string, std::string>> env;  // added or replaced
    std::string stdin_path;                                // empty: /dev/null
    std::string cwd;                                       // empty: unchanged
    int timeout_s = 120;
};

// Runs argv[0] (searched in PATH when it has no slash) with argv and this
// process's environment plus opt.env. A program still running after the
// timeout is killed by its pid and reported as timed out.
ProgramResult run_program(const std::vector<std::string> &argv, const ProgramOptions &opt = {});

// Counts the non-overlapping occurrences of needle in text.
std::size_t count_of(const std::string &text, const std::string &needle);

// Polls the condition every 5 ms for up to limit_ms; true when it held.
template <typename F>
bool wait_until(F &&cond, int limit_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads up to n bytes from fd, waiting at most limit_ms in all; what
// arrived before the end of the stream or the bound.
std::string read_bounded(int fd, std::size_t n, int limit_ms = 20000);

// Programs of this build, below binary_dir().
std::string collector_path();
std::string tech_reg_path();
std::string techsh_path();

}  // namespace tech_cli_test
