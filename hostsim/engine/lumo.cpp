// The lumo worker thread, its queue, and its two modes: queued (a job runs
// later) and early (the callback has run before the submission returns).
#include "lumo.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct Waiter {
    bool done = false;
};

struct QueuedJob {
    hostsim::LumoJob job;
    std::shared_ptr<Waiter> waiter;  // set in HS_LUMO_EARLY for a waiting submitter
};

struct Lumo {
    std::mutex mu;
    std::condition_variable cv;  // queue, idle and early-completion changes
    std::deque<QueuedJob> queue;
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

void run_job(const hostsim::LumoJob &job) {
    std::string out;
    hostsim::run_collected(job.cmd.c_str(), out);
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
        QueuedJob q = std::move(l.queue.front());
        l.queue.pop_front();
        l.running = true;
        lock.unlock();
        run_job(q.job);
        lock.lock();
        l.running = false;
        if (q.waiter)
            q.waiter->done = true;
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

void lumo_submit(LumoJob job) {
    Lumo &l = lumo();
    std::unique_lock<std::mutex> lock(l.mu);
    const bool early = l.mode == HS_LUMO_EARLY;
    if (early && l.thread.joinable() && std::this_thread::get_id() == l.worker_id) {
        // Submitted from a callback on the worker: run it now, nested.
        lock.unlock();
        run_job(job);
        return;
    }
    start_worker(l);
    std::shared_ptr<Waiter> waiter;
    if (early)
        waiter = std::make_shared<Waiter>();
    l.queue.push_back({std::move(job), waiter});
    l.cv.notify_all();
    if (waiter)
        l.cv.wait(lock, [&] { return waiter->done; });
}

void reset_lumo_mode() {
    Lumo &l = lumo();
    std::lock_guard<std::mutex> lock(l.mu);
    l.mode = HS_LUMO_QUEUED;
}

}  // namespace hostsim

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
