// Runs the commands through the CLI runner, several at once, each in its
// own process group with a time limit and an output cap.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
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
    std::map<std::string, uint64_t> redaction_rules;  // replacements per rule name
    std::string member;                               // commands/NNN-slug.txt
    uint64_t scratch_off = 0;  // where its kept output sits in the scratch file
};

struct RunLimits {
    std::vector<std::string> cli;
    int64_t command_timeout_ms = 60000;
    int64_t kill_grace_ms = 2000;
    uint64_t max_output = 16ull << 20;
    int jobs = 4;
    int64_t deadline_ms = 0;  // monotonic; the whole run stops here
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

// Why the run stopped early, if it did.
enum class StopReason { none, deadline, signal };

// Runs results[i].text for every i, at most limits.jobs at once, in list
// order of starting. on_output gets each command's captured output (at most
// max_output bytes) as soon as it ends, in any order; results stay in list
// order. Commands not started when the run stops stay "not-run".
StopReason run_commands(std::vector<CommandResult> *results, const RunLimits &limits,
                        const std::function<void(CommandResult &, std::string &)> &on_output,
                        const RunObserver &observer);

}  // namespace tech_bundle
