// Helpers shared by the registration tests: the working paths, record
// bytes, and real processes (the collector, a byte-level listener, a lock
// holder, tech-reg) started and stopped by their process ids.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/working_names.h"
#include "tech_cli.h"
#include "test_support.h"

namespace reg_test {

using Clock = std::chrono::steady_clock;

inline std::string pid_text() {
    return std::to_string(getpid());
}

// Working paths of the registration files, relative to TMPDIR: the
// library's own working names under the tests' short names.
namespace names {
inline constexpr const auto &kListen = tech_cli::kListenName;
inline constexpr const auto &kLog = tech_cli::kDebugLogName;
inline constexpr const auto &kStore = tech_cli::kStoreName;
inline constexpr const auto &kCmdLock = tech_cli::kCmdLockName;
inline constexpr const auto &kCmdSpool = tech_cli::kCmdSpoolName;
inline constexpr const auto &kDumpLock = tech_cli::kDumpLockName;
inline constexpr const auto &kDumpSpool = tech_cli::kDumpSpoolName;
}  // namespace names

// A registration record as the collector receives it: type and length in
// host byte order, then the value.
inline std::string record(uint16_t type, const std::string &value) {
    const auto len = static_cast<uint16_t>(value.size());
    std::string out(4, '\0');
    std::memcpy(out.data(), &type, 2);
    std::memcpy(out.data() + 2, &len, 2);
    return out + value;
}

// Waits up to the limit for a condition; true when it held.
template <typename F>
bool wait_for(F &&cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads exactly n bytes from fd, waiting at most the limit. Returns what
// arrived.
inline std::string read_bounded(int fd, std::size_t n, int limit_ms = 20000) {
    std::string out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (out.size() < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

inline int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string collector_path() {
    return TECH_COLLECTOR_PATH;
}
inline std::string tech_reg_path() {
    return TECH_REG_PATH;
}

// The real tech-collector, started with the current TMPDIR and stopped by
// its pid. Its stderr goes to a file for the tests to read.
class Collector {
  public:
    Collector() = default;
    Collector(const Collector &) = delete;
    Collector &operator=(const Collector &) = delete;
    ~Collector() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_exit(pid_);
        }
    }

    // Starts it and waits for its "ready" line; false when it never came.
    bool start(const std::vector<std::string> &args, const std::string &stderr_path) {
        stderr_path_ = stderr_path;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        std::vector<std::string> argv_s{collector_path()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : argv_s) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(err, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        const std::string line = read_bounded(out[0], 6);
        close(out[0]);
        return line == "ready\n";
    }

    // SIGTERM, then its exit status.
    int stop() {
        if (pid_ <= 0) {
            return -1;
        }
        kill(pid_, SIGTERM);
        const int status = wait_exit(pid_);
        pid_ = -1;
        return status;
    }

    pid_t pid() const { return pid_; }
    std::string errors() const { return tech_cli_test::read_file(stderr_path_); }

  private:
    pid_t pid_ = -1;
    std::string stderr_path_;
};

// A byte-level listener in a forked child, built from the library's own
// listening primitives: it accepts one connection at a time and, when the
// client closes it, hands every byte that came on it to the parent.
class Listener {
  public:
    Listener() = default;
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    ~Listener() { stop(); }

    bool start(const std::string &path) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(data_) != 0) {
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(data_[0]);
            const int fd = tech_cli_sock_listen(path.c_str());
            const char ok = fd >= 0 ? '1' : '0';
            (void)!write(ready[1], &ok, 1);
            for (;;) {
                const int conn = tech_cli_sock_accept(fd);
                if (conn < 0) {
                    _exit(1);
                }
                std::string bytes;
                char buf[4096];
                ssize_t n;
                while ((n = read(conn, buf, sizeof buf)) > 0) {
                    bytes.append(buf, static_cast<std::size_t>(n));
                }
                close(conn);
                const auto len = static_cast<uint32_t>(bytes.size());
                (void)!write(data_[1], &len, sizeof len);
                (void)!write(data_[1], bytes.data(), bytes.size());
            }
        }
        close(ready[1]);
        close(data_[1]);
        const std::string ok = read_bounded(ready[0], 1);
        close(ready[0]);
        return ok == "1";
    }

    // The bytes of the next connection that ended; "<none>" when none
    // ended within the limit.
    std::string next_connection(int limit_ms = 10000) {
        const std::string len_bytes = read_bounded(data_[0], 4, limit_ms);
        if (len_bytes.size() != 4) {
            return "<none>";
        }
        uint32_t len;
        std::memcpy(&len, len_bytes.data(), 4);
        return read_bounded(data_[0], len, limit_ms);
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            wait_exit(pid_);
            pid_ = -1;
            close(data_[0]);
        }
    }

  private:
    pid_t pid_ = -1;
    int data_[2] = {-1, -1};
};

// Another process holding a spool lock until released.
class LockHolder {
  public:
    LockHolder() = default;
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;
    ~LockHolder() { release(); }

    // Takes the lock of the command spool (or the dump spool) in a child.
    bool hold(bool dump) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release_) != 0) {
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release_[1]);
            const int fd = dump ? tech_cli_lock_dumpfile() : tech_cli_lock_cmdfile();
            const char ok = fd >= 0 ? '1' : '0';
            (void)!write(ready[1], &ok, 1);
            char c;
            (void)!read(release_[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(release_[0]);
        const std::string ok = read_bounded(ready[0], 1);
        close(ready[0]);
        return ok == "1";
    }

    void release() {
        if (pid_ > 0) {
            close(release_[1]);
            wait_exit(pid_);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
};

struct ProgramResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end with the current environment.
inline ProgramResult run_program(const std::vector<std::string> &args) {
    ProgramResult result;
    const char *tmp = getenv("TMPDIR");
    std::string out_tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/out.XXXXXX";
    std::string err_tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/err.XXXXXX";
    const int out = mkstemp(out_tmpl.data());
    const int err = mkstemp(err_tmpl.data());
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (auto &a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    result.status = wait_exit(pid);
    close(out);
    close(err);
    result.out = tech_cli_test::read_file(out_tmpl);
    result.err = tech_cli_test::read_file(err_tmpl);
    unlink(out_tmpl.c_str());
    unlink(err_tmpl.c_str());
    return result;
}

}  // namespace reg_test
