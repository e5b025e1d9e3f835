// The real tech-collector for the collector's fault tests: started in a
// given temporary root with an optional step run in its child before the
// exec (a resource limit), under an alarm so that a hang ends it, and
// stopped by its pid; plus a raw client, a lock holder and record bytes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fault_util.h"
#include "tech_cli.h"
#include "test_support.h"

#ifndef TECH_COLLECTOR_PATH
#define TECH_COLLECTOR_PATH ""
#endif

namespace collector_test {

// A collector that runs longer than this is ended by its alarm.
inline constexpr unsigned kAlarmSeconds = 30;

inline std::string record(uint16_t type, const std::string &value) {
    const auto len = static_cast<uint16_t>(value.size());
    std::string out(TECH_TLV_HEADER_SIZE, '\0');
    std::memcpy(out.data(), &type, 2);
    std::memcpy(out.data() + 2, &len, 2);
    return out + value;
}

inline std::size_t count(const std::string &text, const std::string &needle) {
    std::size_t n = 0;
    for (std::size_t p = text.find(needle); p != std::string::npos;
         p = text.find(needle, p + needle.size())) {
        ++n;
    }
    return n;
}

template <typename F>
bool wait_until(F &&cond, int limit_ms = 10000) {
    const long long deadline = fault::now_ms() + limit_ms;
    while (!cond()) {
        if (fault::now_ms() > deadline) {
            return false;
        }
        usleep(5000);
    }
    return true;
}

struct Spawned {
    pid_t pid = -1;    // the collector
    pid_t relay = -1;  // copies its stderr into the file
};

// Forks and execs the collector with TMPDIR set to root; stdout goes to
// out_fd (or /dev/null). Its stderr reaches err_path through a pipe and a
// relay process, so that a file-size limit set for the collector does not
// silence its diagnostics.
inline Spawned spawn(const std::string &root, const std::vector<std::string> &args,
                     const std::function<void()> &before_exec, int out_fd,
                     const std::string &err_path) {
    std::vector<std::string> argv_s{TECH_COLLECTOR_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    Spawned s;
    s.relay = fork();
    if (s.relay == 0) {
        close(err[1]);
        alarm(kAlarmSeconds + 5);
        const int file = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        char buf[4096];
        ssize_t n;
        while ((n = read(err[0], buf, sizeof buf)) > 0) {
            (void)!write(file, buf, static_cast<std::size_t>(n));
        }
        _exit(0);
    }
    s.pid = fork();
    if (s.pid == 0) {
        setenv("TMPDIR", root.c_str(), 1);
        const int out = out_fd >= 0 ? out_fd : open("/dev/null", O_WRONLY);
        dup2(out, 1);
        dup2(err[1], 2);
        closefrom(3);  // nothing inherited counts against a descriptor limit
        if (before_exec) {
            before_exec();
        }
        alarm(kAlarmSeconds);
        std::vector<char *> argv;
        for (std::string &a : argv_s) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(err[0]);
    close(err[1]);
    return s;
}

// Reaps the relay once the collector has gone: the file is then complete.
inline void reap_relay(pid_t relay) {
    int status = 0;
    if (relay > 0) {
        fault::wait_child(relay, 10000, &status);
    }
}

struct RunResult {
    int status = -1;  // exit status; 128 + signal; -1 when it had to be killed
    std::string err;
};

// Runs `tech-collector --once` in root to its end; its stderr goes to
// err_path (empty: root + "/once.err").
inline RunResult run_once(const std::string &root, const std::function<void()> &before_exec,
                          std::string err_path = "") {
    if (err_path.empty()) {
        err_path = root + "/once.err";
    }
    const Spawned s = spawn(root, {"--once"}, before_exec, -1, err_path);
    RunResult r;
    int status = 0;
    if (fault::wait_child(s.pid, 20000, &status)) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    reap_relay(s.relay);
    r.err = tech_cli_test::read_file(err_path);
    return r;
}

class CollectorProcess {
  public:
    CollectorProcess() = default;
    CollectorProcess(const CollectorProcess &) = delete;
    CollectorProcess &operator=(const CollectorProcess &) = delete;
    ~CollectorProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            fault::wait_child(pid_, 10000, &status);
        }
        reap_relay(relay_);
    }

    // Starts it and waits for its "ready" line.
    bool start(const std::string &root, const std::vector<std::string> &args,
               const std::function<void()> &before_exec) {
        err_path_ = root + "/collector.err";
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        const Spawned s = spawn(root, args, before_exec, out[1], err_path_);
        pid_ = s.pid;
        relay_ = s.relay;
        close(out[1]);
        std::string got;
        const long long deadline = fault::now_ms() + 10000;
        while (got.find('\n') == std::string::npos && fault::now_ms() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            char buf[16];
            ssize_t n = 0;
            if (poll(&p, 1, 100) > 0 && (n = read(out[0], buf, sizeof buf)) <= 0) {
                break;
            }
            got.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        }
        close(out[0]);
        return got == "ready\n";
    }

    // SIGTERM, then its exit status (-1 when it had to be killed).
    int stop() {
        double took = 0;
        return stop_timed(&took);
    }
    int stop_timed(double *seconds) {
        if (pid_ <= 0) {
            return -1;
        }
        const auto started = std::chrono::steady_clock::now();
        kill(pid_, SIGTERM);
        int status = 0;
        const bool ended = fault::wait_child(pid_, 10000, &status);
        *seconds = tech_cli_test::seconds_since(started);
        pid_ = -1;
        reap_relay(relay_);
        relay_ = -1;
        if (!ended) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid() const { return pid_; }
    std::string errors() const { return tech_cli_test::read_file(err_path_); }

  private:
    pid_t pid_ = -1;
    pid_t relay_ = -1;
    std::string err_path_;
};

// A raw client of the collector's socket.
class RawClient {
  public:
    explicit RawClient(const std::string &path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string &bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // True when the collector closed this connection within the limit.
    bool closed_by_peer(int limit_ms) {
        pollfd p{fd_, POLLRDHUP, 0};
        return poll(&p, 1, limit_ms) == 1;
    }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// Leaves a bound Unix socket at the path (its descriptor closed).
inline bool bind_socket(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Another process holding the command spool's lock until the holder goes.
class LockHolder {
  public:
    LockHolder() = default;
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;
    ~LockHolder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            fault::wait_child(pid_, 10000, &status);
        }
    }

    bool hold() {
        int ready[2];
        if (pipe(ready) != 0) {
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            alarm(kAlarmSeconds);
            const char ok = tech_cli_lock_cmdfile() >= 0 ? '1' : '0';
            (void)!write(ready[1], &ok, 1);
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char ok = '0';
        pollfd p{ready[0], POLLIN, 0};
        if (poll(&p, 1, 10000) == 1) {
            (void)!read(ready[0], &ok, 1);
        }
        close(ready[0]);
        return ok == '1';
    }

  private:
    pid_t pid_ = -1;
};

}  // namespace collector_test
