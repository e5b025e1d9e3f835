// Runs the commands through the CLI runner, several at once, each in its
// own process group with a time limit and an output cap. Each output is
// streamed to a temporary file of its own as it arrives, so memory does not
// grow with the outputs. tech-bundle is the subreaper of everything the
// commands start: what escapes a command's process group is ended too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tech_bundle {

struct CommandResult {
    std::string text;
    std::string status = "not-run";  // ok failed timed-out truncated not-run
    bool exited = false;
    int exit_code = 0;    // when exited
    int term_signal = 0;  // when ended by a signal
    int64_t duration_ms = 0;
    uint64_t output_bytes = 0;  // everything the command wrote
    uint64_t bytes = 0;         // what the bundle keeps, after redaction
    std::size_t redactions = 0;
    std::string member;        // commands/NNN-slug.txt
    uint64_t scratch_off = 0;  // where its kept output sits in the scratch file
};

struct RunLimits {
    std::vector<std::string> cli;
    int64_t command_timeout_ms = 60000;
    int64_t kill_grace_ms = 2000;
    uint64_t max_output = 16ull << 20;
    int jobs = 4;
    int64_t deadline_ms = 0;  // monotonic; the whole run stops here
    std::string temp_dir;     // where the outputs' temporary files go
};

// A command's captured output: the first len bytes of fd (a temporary file
// the caller may read with pread), or text when there is no file (the
// reason a command could not start).
struct Captured {
    int fd = -1;
    uint64_t len = 0;
    std::string text;
};

// What the progress display is told.
struct RunningView {
    const std::string *text;
    int64_t elapsed_ms;
};
struct RunObserver {
    std::function<void(int done, int total, const std::vector<RunningView> &running)> tick;
    std::function<void(int done, int total, const CommandResult &result)> finished;
};

// Whether the runner program can be started, looked up as exec looks it up
// (on PATH when the name has no slash). False with *error ("cannot run
// NAME: reason") when it is missing or not executable.
bool runner_startable(const std::vector<std::string> &cli, std::string *error);

// Why the run stopped early, if it did. no_runner: the runner program
// itself cannot be started (missing, not executable), so no command can.
enum class StopReason { none, deadline, signal, no_runner };

// Runs results[i].text for every i, at most limits.jobs at once, in list
// order of starting. on_output gets each command's captured output (at most
// max_output bytes) as soon as it ends, in any order; results stay in list
// order. Commands not started when the run stops stay "not-run". A slot
// ends at its time limit even when something still holds its output pipe.
// Before it returns, every process the commands left behind is killed and
// reaped. On no_runner, *runner_error says why.
StopReason run_commands(std::vector<CommandResult> *results, const RunLimits &limits,
                        const std::function<void(CommandResult &, Captured &)> &on_output,
                        const RunObserver &observer, std::string *runner_error = nullptr);

}  // namespace tech_bundle
