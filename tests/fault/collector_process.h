// What the collector's fault tests need beside the collector launcher of
// tests/support: its options for a given root under an alarm, a raw
// client, a bound socket left behind, and a lock holder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fault_util.h"
#include "tech_cli.h"
#include "test_support.h"

namespace collector_test {

// A collector that runs longer than this is ended by its alarm.
inline constexpr unsigned kAlarmSeconds = 30;

// Options that start the collector in root under this file's alarm, with
// an optional step in its child before the exec (a resource limit).
inline tech_cli_test::CollectorOptions in_root(const std::string &root,
                                               std::function<void()> before_exec = nullptr,
                                               std::string err_path = "") {
    tech_cli_test::CollectorOptions opt;
    opt.root = root;
    opt.before_exec = std::move(before_exec);
    opt.err_path = std::move(err_path);
    opt.alarm_s = kAlarmSeconds;
    return opt;
}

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
            tech_cli_test::wait_status(pid_, 10000, &status);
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
