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
    // ok failed timed-out truncated not-run, or, decided before the run and
    // never started: untrusted not-allowed
    std::string status = "not-run";
    std::string detail;  // why it was refused
    bool exited = false;
    int exit_code = 0;    // when exited
    int term_signal = 0;  // when ended by a signal
    int64_t duration_ms = 0;
    uint64_t output_bytes = 0;  // everything the command wrote
    uint64_t bytes = 0;         // what the bundle keeps, after redaction
    std::size_t redactions = 0;
    std::map<std::string, uint64_t> redaction_rules;  // replacements per rule name
    std::string member;                               // commands/NNN-slug.txt
    uint64_t scratch_off = 0;          // where its kept output sits in the scratch file
    std::vector<std::string> senders;  // "uid:gid" or "unknown"; none for --command
};

// Refused before the run: such a command is never started.
inline bool refused(const CommandResult &c) {
    return c.status == "untrusted" || c.status == "not-allowed";
}
// Started: it has an output and a member.
inline bool was_run(const CommandResult &c) {
    return c.status != "not-run" && !refused(c);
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
// order. Commands not started when the run stops stay "not-run"; refused
// ones are passed over.
StopReason run_commands(std::vector<CommandResult> *results, const RunLimits &limits,
                        const std::function<void(CommandResult &, std::string &)> &on_output,
                        const RunObserver &observer);

}  // namespace tech_bundle
