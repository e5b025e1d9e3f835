// Runs the commands through the CLI runner, several at once, each in its
// own process group with a time limit and an output cap. Each output is
// streamed to a temporary file of its own as it arrives, so memory does not
// grow with the outputs. tech-bundle is the subreaper of everything the
// commands start: what escapes a command's process group is ended too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "head_tail.h"
#include "status.h"

namespace tech_bundle {

struct CommandResult {
    std::string text;
    CommandStatus status = CommandStatus::kNotRun;
    std::string detail;  // why it was refused, or how much a full folder left out
    bool exited = false;
    int exit_code = 0;    // when exited
    int term_signal = 0;  // when ended by a signal
    int64_t duration_ms = 0;
    uint64_t output_bytes = 0;  // everything the command wrote
    uint64_t cut_bytes = 0;     // of those, left out between the head and the tail
    uint64_t bytes = 0;         // what the bundle keeps, after redaction
    std::size_t redactions = 0;
    std::map<std::string, uint64_t> redaction_rules;  // replacements per rule name
    // Where its kept output (bytes long) sits in tech-support.txt, after
    // its banner.
    uint64_t transcript_offset = 0;
    uint64_t transcript_length = 0;
    uint64_t scratch_off = 0;          // where its kept output sits in the scratch file
    std::string first_lines;           // the kept output's first lines (first_lines.h)
    std::vector<std::string> senders;  // "uid:gid" or "unknown"; none for --command
};

// Refused before the run: such a command is never started.
inline bool refused(const CommandResult &c) {
    return c.status == CommandStatus::kUntrusted || c.status == CommandStatus::kNotAllowed;
}
// Started: it has an output.
inline bool was_run(const CommandResult &c) {
    return c.status != CommandStatus::kNotRun && !refused(c);
}

// The site's list of commands that may run (--allow-command): PCRE2
// patterns, each matched against the whole command text. An empty list
// allows every command.
class CommandAllowlist {
  public:
    CommandAllowlist() = default;
    ~CommandAllowlist();
    CommandAllowlist(const CommandAllowlist &) = delete;
    CommandAllowlist &operator=(const CommandAllowlist &) = delete;
    // False with *error when the pattern does not compile.
    bool add(const std::string &pattern, std::string *error);
    bool allows(const std::string &command) const;

  private:
    std::vector<void *> codes_;  // pcre2_code_8 *
};

struct RunLimits {
    std::vector<std::string> cli;
    int64_t command_timeout_ms = 60000;
    int64_t kill_grace_ms = 2000;
    uint64_t max_output = 16ull << 20;
    int jobs = 4;
    int64_t deadline_ms = 0;  // monotonic; the whole run stops here
    std::string temp_dir;     // where the outputs' temporary files go
    // The outputs are to be redacted: where one is cut, its ends keep
    // clear of what the redactor could not judge without the middle.
    bool redact = false;
};

// A command's captured output: the first len bytes of fd (a temporary file
// the caller may read with pread), or text when there is no file (the
// reason a command could not start). An output over the cap keeps its
// head there and its tail in the tail spans of fd, to be read after the
// marker line that says how many bytes were cut between them.
struct Captured {
    int fd = -1;
    uint64_t len = 0;
    std::string marker;      // "" when nothing was cut
    std::vector<Span> tail;  // in order
    uint64_t cut_bytes = 0;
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
// order. Commands not started when the run stops stay "not-run"; refused
// ones are passed over. A slot ends at its time limit even when something
// still holds its output pipe. Before it returns, every process the
// commands left behind is killed and reaped. On no_runner, *runner_error
// says why.
StopReason run_commands(std::vector<CommandResult> *results, const RunLimits &limits,
                        const std::function<void(CommandResult &, Captured &)> &on_output,
                        const RunObserver &observer, std::string *runner_error = nullptr);

}  // namespace tech_bundle
