// Execution of command texts: synchronous execute calls, the lumo worker
// thread with its queue, the log of every execute call, and scripted
// refusals and failures.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "internal.h"

namespace {

struct Script {
    hs_exec_op op;
    std::string prefix;
    int result;
    int skip;
    int seen = 0;
};

// Logs and scripts; guarded by mu.
struct ExecState {
    std::mutex mu;
    std::vector<hs_exec_rec> log;
    uint64_t generation = 0;  // bumped by hs_reset so stale log indexes are ignored
    std::vector<Script> scripts;
};

ExecState &exec_state() {
    static ExecState *s = new ExecState();  // never destroyed, see lumo()
    return *s;
}

struct LogSlot {
    size_t index;
    uint64_t generation;
};

LogSlot log_call(hs_exec_op op, const char *cmd, const char *path, void *cb_arg, void *engine_arg,
                 int result) {
    hs_exec_rec r{};
    r.op = op;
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
        if (sc.seen++ < sc.skip)
            return false;
        *result = sc.result;
        return true;
    }
    return false;
}

// Parses and runs cmd in "exec" without a session; output collected.
int run_collected(const char *cmd, std::string &out) {
    hostsim::Parsed p = hostsim::parse_line(hostsim::kExecMode, cmd);
    hs_exec ex;
    int rc = hostsim::run_parsed(p, &ex);
    out = std::move(ex.out);
    return rc;
}

// ------------------------------------------------------------ lumo thread

struct Waiter {
    bool done = false;
};

struct Job {
    std::string cmd;
    std::string path;
    cli_output_fn cb;
    void *engine_arg;
    void *cb_arg;
    std::shared_ptr<Waiter> waiter;  // set in HS_LUMO_EARLY for a waiting submitter
};

struct Lumo {
    std::mutex mu;
    std::condition_variable cv;  // queue, idle and early-completion changes
    std::deque<Job> queue;
    bool running = false;
    bool stop = false;
    hs_lumo_mode mode = HS_LUMO_QUEUED;
    std::thread thread;
    std::thread::id worker_id;
};

Lumo &lumo() {
    // Never destroyed: destroying a joinable std::thread at exit would
    // terminate the process, and callbacks may still be running.
    static Lumo *l = new Lumo();
    return *l;
}

void run_job(const Job &job) {
    std::string out;
    run_collected(job.cmd.c_str(), out);
    if (job.cb)
        job.cb(job.cb_arg, out.c_str(), static_cast<int32_t>(out.size()));
}

void worker_loop() {
    Lumo &l = lumo();
    std::unique_lock<std::mutex> lock(l.mu);
    for (;;) {
        l.cv.wait(lock, [&] { return l.stop || !l.queue.empty(); });
        if (l.queue.empty())
            break;  // stop requested and nothing left
        Job job = std::move(l.queue.front());
        l.queue.pop_front();
        l.running = true;
        lock.unlock();
        run_job(job);
        lock.lock();
        l.running = false;
        if (job.waiter)
            job.waiter->done = true;
        l.cv.notify_all();
    }
}

// Caller holds l.mu.
void start_worker(Lumo &l) {
    if (l.thread.joinable())
        return;
    l.stop = false;
    l.thread = std::thread(worker_loop);
    l.worker_id = l.thread.get_id();
}

}  // namespace

namespace hostsim {

void reset_execute_state() {
    {
        auto &s = exec_state();
        std::lock_guard<std::mutex> lock(s.mu);
        s.log.clear();
        s.scripts.clear();
        ++s.generation;
    }
    Lumo &l = lumo();
    std::lock_guard<std::mutex> lock(l.mu);
    l.mode = HS_LUMO_QUEUED;
}

}  // namespace hostsim

// ------------------------------------------------------- engine operations

int cli_client_execute_cmd(const char *cmd, const char *path, void *) {
    LogSlot slot = log_call(HS_OP_EXECUTE, cmd, path, nullptr, nullptr, 0);
    if (cmd == nullptr) {
        set_result(slot, -1);
        return -1;
    }
    int rc = 0;
    if (!scripted(HS_OP_EXECUTE, cmd, &rc)) {
        std::string out;
        rc = run_collected(cmd, out);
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
    rc = run_collected(cmd, out);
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
    log_call(HS_OP_LUMO, cmd, path, cb_arg, engine_arg, 0);
    // The caller's buffers die after this call: the job keeps copies.
    Job job{cmd, path ? path : "", cb, engine_arg, cb_arg, nullptr};

    Lumo &l = lumo();
    std::unique_lock<std::mutex> lock(l.mu);
    bool early = l.mode == HS_LUMO_EARLY;
    if (early && l.thread.joinable() && std::this_thread::get_id() == l.worker_id) {
        // Submitted from a callback on the worker: run it now, recursively.
        lock.unlock();
        run_job(job);
        return 0;
    }
    start_worker(l);
    std::shared_ptr<Waiter> waiter;
    if (early)
        waiter = job.waiter = std::make_shared<Waiter>();
    l.queue.push_back(std::move(job));
    l.cv.notify_all();
    if (waiter)
        l.cv.wait(lock, [&] { return waiter->done; });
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
    s.scripts.push_back({op, prefix ? prefix : "", result, skip < 0 ? 0 : skip});
}

void hs_lumo_set_mode(enum hs_lumo_mode mode) {
    Lumo &l = lumo();
    std::lock_guard<std::mutex> lock(l.mu);
    l.mode = mode;
}

int hs_lumo_wait_idle(int timeout_ms) {
    Lumo &l = lumo();
    std::unique_lock<std::mutex> lock(l.mu);
    bool ok = l.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                            [&] { return l.queue.empty() && !l.running; });
    return ok ? 0 : -1;
}

void hs_shutdown(void) {
    Lumo &l = lumo();
    std::unique_lock<std::mutex> lock(l.mu);
    if (!l.thread.joinable() || std::this_thread::get_id() == l.worker_id)
        return;
    l.stop = true;
    l.cv.notify_all();
    std::thread t = std::move(l.thread);
    lock.unlock();
    t.join();
    lock.lock();
    l.stop = false;
    l.worker_id = std::thread::id();
}
