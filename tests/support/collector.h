// The real tech-collector of this build for the tests: started in a given
// temporary root, ready once it printed its "ready" line, stopped by its
// pid, its standard error kept in a file; and `--once` runs.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tech_cli_test {

struct CollectorOptions {
    std::string root;                   // its TMPDIR; empty: this process's
    std::function<void()> before_exec;  // run in its child just before the exec
    std::string err_path;               // its standard error; empty: <root>/collector.err
    unsigned alarm_s = 120;             // a collector still running then is ended
};

class CollectorProcess {
  public:
    CollectorProcess() = default;
    CollectorProcess(const CollectorProcess &) = delete;
    CollectorProcess &operator=(const CollectorProcess &) = delete;
    ~CollectorProcess();

    // Starts it with args and waits up to 20 s for its "ready" line; false
    // when that never came.
    bool start(const std::vector<std::string> &args = {}, const CollectorOptions &opt = {});

    // Sends sig, then reaps it: its exit code, 128 + signal, or kTimedOut
    // when it did not end within 20 s and had to be killed.
    int stop(int sig = SIGTERM);
    // The same, with the time from the signal to its end.
    int stop_timed(double *seconds, int sig = SIGTERM);

    pid_t pid() const { return pid_; }
    // What it wrote to its standard error so far.
    std::string errors() const;

  private:
    pid_t pid_ = -1;
    pid_t relay_ = -1;
    std::string err_path_;
};

struct OnceResult {
    int status = -1;  // exit code, 128 + signal, or kTimedOut
    std::string err;
};

// Runs `tech-collector --once` to its end (20 s at most); its standard
// error goes to opt.err_path (empty: <root>/once.err).
OnceResult run_collector_once(CollectorOptions opt = {});

// A raw client of the collector's socket at path.
class RawClient {
  public:
    explicit RawClient(const std::string &path);
    ~RawClient() { close(); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return connected_; }
    // Sends all bytes in one call; true when all went.
    bool send(const std::string &bytes);
    // True when the collector closed this connection within the limit.
    bool closed_by_peer(int limit_ms = 10000);
    void close();

  private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace tech_cli_test
