/*
 * Runs the collector as a child process for the tests and gives them a bare Unix-socket client to
 * reach one. Long-running and one-shot runs share spawn(), which forks a relay for standard error
 * and then the collector itself. start() succeeds once the ready line has come through the
 * standard output pipe. Stopping signals the collector, reaps it and then reaps the relay, in that
 * order, because the relay ends only when the collector's end of the error pipe is closed.
 */
#include "collector.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "process.h"
#include "test_support.h"

namespace tech_cli_test {

namespace {

struct Spawned {
    pid_t pid = -1;    // the collector
    pid_t relay = -1;  // copies its standard error into the file
};

std::string root_of(const CollectorOptions &opt) {
    if (!opt.root.empty()) {
        return opt.root;
    }
    // A TMPDIR that is set but empty counts as unset, so the root never becomes an empty string.
    const char *tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// Forks and execs the collector; its standard output goes to out_fd (or
// /dev/null). Its standard error reaches err_path through a pipe and a
// relay process, so that a file-size limit set for the collector does not
// silence its diagnostics.
Spawned spawn(const std::vector<std::string> &args, const CollectorOptions &opt, int out_fd,
              const std::string &err_path) {
    std::vector<std::string> argv_s{collector_path()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    const std::string root = root_of(opt);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    Spawned s;
    s.relay = ::fork();
    // The relay drops its own write end first; holding it would keep the pipe open and read()
    // would never report the end. Its alarm is 5 s longer than the collector's, so it can still
    // copy the last messages of a collector ended by its alarm.
    if (s.relay == 0) {
        ::close(err[1]);
        ::alarm(opt.alarm_s + 5);
        const int file = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(err[0], buf, sizeof buf)) > 0) {
            (void)!::write(file, buf, static_cast<std::size_t>(n));
        }
        ::_exit(0);
    }
    // If this fork fails, pid stays -1 and the relay still ends, because the parent closes both
    // pipe ends below.
    s.pid = ::fork();
    if (s.pid == 0) {
        ::setenv("TMPDIR", root.c_str(), 1);
        const int out = out_fd >= 0 ? out_fd : ::open("/dev/null", O_WRONLY);
        ::dup2(out, 1);
        ::dup2(err[1], 2);
        ::closefrom(3);  // nothing inherited counts against a descriptor limit
        // The hook runs after the descriptors are set up, so limits it sets apply to the exec and
        // the collector but not to the relay. The alarm set next survives the exec.
        if (opt.before_exec) {
            opt.before_exec();
        }
        ::alarm(opt.alarm_s);
        std::vector<char *> argv;
        for (std::string &a : argv_s) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(err[0]);
    ::close(err[1]);
    return s;
}

// Reaps the relay once the collector has gone: the file is then complete.
void reap_relay(pid_t &relay) {
    int status = 0;
    if (relay > 0) {
        wait_status(relay, 10000, &status);
    }
    // Cleared so that a second call does not wait on a pid that is no longer ours.
    relay = -1;
}

// Reads the first line of fd, waiting at most limit_ms.
std::string first_line(int fd, int limit_ms) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms brings the loop back to its deadline check even when nothing
        // arrives.
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[16];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // End of stream: a collector that exits before its ready line fails the start at once, not
        // after the full limit.
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace

CollectorProcess::~CollectorProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        wait_status(pid_, 10000, &status);
    }
    reap_relay(relay_);
}

bool CollectorProcess::start(const std::vector<std::string> &args, const CollectorOptions &opt) {
    if (pid_ > 0) {
        stop(SIGKILL);  // one collector per holder
    }
    err_path_ = opt.err_path.empty() ? root_of(opt) + "/collector.err" : opt.err_path;
    Pipe out;
    const Spawned s = spawn(args, opt, out.w, err_path_);
    pid_ = s.pid;
    relay_ = s.relay;
    // With the parent's write end closed, the pipe reaches its end once the child processes have
    // gone.
    out.close_write();
    // On failure pid_ is kept, so stop() can still fetch the exit code, such as 2 for an unknown
    // option.
    return pid_ > 0 && first_line(out.r, 20000) == "ready\n";
}

int CollectorProcess::stop(int sig) {
    double took = 0;
    return stop_timed(&took, sig);
}

int CollectorProcess::stop_timed(double *seconds, int sig) {
    // Nothing to stop, also after an earlier stop: *seconds is left as it was.
    if (pid_ <= 0) {
        return kTimedOut;
    }
    const auto started = std::chrono::steady_clock::now();
    ::kill(pid_, sig);
    int status = 0;
    const bool ended = wait_status(pid_, 20000, &status);
    *seconds = seconds_since(started);
    pid_ = -1;
    reap_relay(relay_);
    return ended ? exit_code(status) : kTimedOut;
}

std::string CollectorProcess::errors() const {
    return read_file(err_path_);
}

OnceResult run_collector_once(CollectorOptions opt) {
    if (opt.err_path.empty()) {
        opt.err_path = root_of(opt) + "/once.err";
    }
    Spawned s = spawn({"--once"}, opt, -1, opt.err_path);
    OnceResult r;
    int status = 0;
    if (s.pid > 0 && wait_status(s.pid, 20000, &status)) {
        r.status = exit_code(status);
    } else {
        r.status = kTimedOut;
    }
    // The relay must finish before the file is read, or the last messages could be absent.
    reap_relay(s.relay);
    r.err = read_file(opt.err_path);
    return r;
}

RawClient::RawClient(const std::string &path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

bool RawClient::send(const std::string &bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed call instead of a SIGPIPE
    // that would end the test.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

bool RawClient::closed_by_peer(int limit_ms) {
    // POLLRDHUP reports the peer's close even while unread data is queued, and nothing is
    // consumed.
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, limit_ms) == 1;
}

void RawClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace tech_cli_test
