// Execution of command texts: the three execute operations, the log of
// every execute call, and scripted refusals and failures. Jobs for the lumo
// thread go to the worker (lumo.cpp).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "lumo.h"

namespace {

// One hs_script_fail entry. An empty prefix matches every command of kind op, and seen counts the
// matches so far, including those let through.
struct Script {
    hs_exec_op op;
    std::string prefix;
    int result;
    int skip;
    int seen = 0;
};

// Logs and scripts; guarded by mu.
struct ExecState {
    // Not held while a command or callback runs, because either may make execute calls of its own,
    // and those take this lock again.
    std::mutex mu;
    std::vector<hs_exec_rec> log;
    uint64_t generation = 0;  // bumped by hs_reset so stale log indexes are ignored
    std::vector<Script> scripts;
};

ExecState &exec_state() {
    static ExecState *s = new ExecState();  // never destroyed: the worker may outlive main
    return *s;
}

// Names one log record across an unlocked stretch. The log only grows until hs_reset, so index
// stays right while generation is unchanged.
struct LogSlot {
    size_t index;
    uint64_t generation;
};

// Appends the record and returns its slot, so that set_result can fill in a result known only
// after the command has run.
LogSlot log_call(hs_exec_op op, const char *cmd, const char *path, void *cb_arg, void *engine_arg,
                 int result) {
    hs_exec_rec r{};
    r.op = op;
    // A null text is stored as "", so the record looks the same as for an empty command; longer
    // texts are cut to fit.
    std::snprintf(r.cmd, sizeof r.cmd, "%s", cmd ? cmd : "");
    std::snprintf(r.path, sizeof r.path, "%s", path ? path : "");
    r.cb_arg = cb_arg;
    r.engine_arg = engine_arg;
    r.result = result;
    auto &s = exec_state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.log.push_back(r);
    return {s.log.size() - 1, s.generation};
}

void set_result(LogSlot slot, int result) {
    auto &s = exec_state();
    std::lock_guard<std::mutex> lock(s.mu);
    // For example, a slot {0, 0} whose command ran across an hs_reset no longer matches generation
    // 1, so a new record at index 0 keeps its own result.
    if (slot.generation == s.generation && slot.index < s.log.size())
        s.log[slot.index].result = result;
}

// True when a script decides this call; *result is then what it returns.
bool scripted(hs_exec_op op, const char *cmd, int *result) {
    auto &s = exec_state();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto &sc : s.scripts) {
        if (sc.op != op || std::strncmp(cmd, sc.prefix.c_str(), sc.prefix.size()) != 0)
            continue;
        // With skip 1 the first match sees 0 < 1 and runs normally; the second sees 1 < 1 fail and
        // gets the scripted result. Returning here also keeps later scripts from deciding a call
        // that this one lets pass.
        if (sc.seen++ < sc.skip)
            return false;
        *result = sc.result;
        return true;
    }
    return false;
}

}  // namespace

namespace hostsim {

void reset_execute_log() {
    auto &s = exec_state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.log.clear();
    s.scripts.clear();
    ++s.generation;
}

}  // namespace hostsim

// ------------------------------------------------------- engine operations

int cli_client_execute_cmd(const char *cmd, const char *path, void *) {
    // Logged before the run with a provisional 0, so an outer call precedes any execute calls its
    // command makes.
    LogSlot slot = log_call(HS_OP_EXECUTE, cmd, path, nullptr, nullptr, 0);
    if (cmd == nullptr) {
        set_result(slot, -1);
        return -1;
    }
    int rc = 0;
    if (!scripted(HS_OP_EXECUTE, cmd, &rc)) {
        // The output is collected and dropped, since this operation has no callback; only the
        // result reaches the caller.
        std::string out;
        rc = hostsim::run_collected(cmd, out);
    }
    set_result(slot, rc);
    return rc;
}

int cli_client_execute_cmd_with_arg(const char *cmd, const char *path, cli_output_fn cb,
                                    void *cb_arg) {
    LogSlot slot = log_call(HS_OP_WITH_ARG, cmd, path, cb_arg, nullptr, 0);
    if (cmd == nullptr) {
        set_result(slot, -1);
        return -1;
    }
    int rc = 0;
    if (scripted(HS_OP_WITH_ARG, cmd, &rc)) {
        set_result(slot, rc);
        return rc;
    }
    std::string out;
    rc = hostsim::run_collected(cmd, out);
    // Stored before the callback, which can then already read the final result through
    // hs_exec_get. A bad line still reaches the callback, with its error text as output.
    set_result(slot, rc);
    if (cb)
        cb(cb_arg, out.c_str(), static_cast<int32_t>(out.size()));
    return rc;
}

int cli_client_execute_cmd_lumo_thread_with_arg(const char *cmd, const char *path, cli_output_fn cb,
                                                void *engine_arg, void *cb_arg) {
    if (cmd == nullptr) {
        log_call(HS_OP_LUMO, cmd, path, cb_arg, engine_arg, -1);
        return -1;
    }
    int rc = 0;
    if (scripted(HS_OP_LUMO, cmd, &rc)) {
        // Refused when negative; otherwise accepted and dropped unrun.
        log_call(HS_OP_LUMO, cmd, path, cb_arg, engine_arg, rc);
        return rc;
    }
    // The result is known before submission, so no slot is needed. Logging first keeps this record
    // ahead of those the job itself causes.
    log_call(HS_OP_LUMO, cmd, path, cb_arg, engine_arg, 0);
    hostsim::lumo_submit({cmd, path ? path : "", cb, engine_arg, cb_arg});
    return 0;
}

// ---------------------------------------------------------- control side

size_t hs_exec_count(void) {
    auto &s = exec_state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.log.size();
}

int hs_exec_get(size_t i, hs_exec_rec *out) {
    auto &s = exec_state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (out == nullptr || i >= s.log.size())
        return -1;
    *out = s.log[i];
    return 0;
}

void hs_script_fail(enum hs_exec_op op, const char *prefix, int result, int skip) {
    auto &s = exec_state();
    std::lock_guard<std::mutex> lock(s.mu);
    // A negative skip counts as 0, so the first match already gets the result.
    s.scripts.push_back({op, prefix ? prefix : "", result, skip < 0 ? 0 : skip});
}
