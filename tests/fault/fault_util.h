// Small process, file and text helpers shared by the fault tests: forked
// children stopped by their pid, bounded waits, file sizes and line
// splitting.
#pragma once

#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace fault {

// Exit code of a child that could not set up its scenario (no privilege for
// a mount, ...); the reason is in the file the child was told to write.
inline constexpr int kChildSkip = 77;

inline long long now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Forks; the child runs fn and leaves with its result through _exit, so no
// test framework state of the parent is flushed twice.
inline pid_t fork_child(const std::function<int()> &fn) {
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn();
        _exit(rc);
    }
    return pid;
}

// Waits for pid up to timeout_ms. On time-out the child is killed by its pid
// and reaped, and false is returned.
inline bool wait_child(pid_t pid, int timeout_ms, int *status) {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) {
            return true;
        }
        if (r < 0 && errno != EINTR) {
            return false;
        }
        if (now_ms() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
            return false;
        }
        usleep(2000);
    }
}

inline std::string describe_status(int status) {
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("signal ") + strsignal(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

// Splits text after every line feed; a tail without one is the last entry.
inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

inline std::string err_text(int e) {
    return strerror(e);
}

// Size of the file at p; 0 when there is none.
inline long long file_size(const std::string &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// The collector's socket path must fit the 107 characters of a Unix socket
// address; a longer one is cut at bind time, which leaves a socket file
// under the cut name that a restarted listener cannot remove. A test that
// listens there moves TMPDIR to a short private directory below /tmp while
// it runs, when the test's own root is too long, and removes it afterwards.
class ShortRoot {
  public:
    static constexpr std::size_t kMaxSocketPath = 107;

    explicit ShortRoot(const std::string &root) : root_(root) {
        const std::string listen = root + "/mng/tech_support/.tech_listen";
        if (listen.size() <= kMaxSocketPath) {
            return;
        }
        char tmpl[] = "/tmp/tcl.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return;
        }
        root_ = moved_ = tmpl;
        setenv("TMPDIR", root_.c_str(), 1);
    }
    ~ShortRoot() {
        if (!moved_.empty()) {
            nftw(moved_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    ShortRoot(const ShortRoot &) = delete;
    ShortRoot &operator=(const ShortRoot &) = delete;

    const std::string &root() const { return root_; }
    std::string path(const std::string &name) const { return root_ + name; }

  private:
    static int remove_entry(const char *p, const struct stat *, int, FTW *) {
        ::remove(p);
        return 0;
    }

    std::string root_;
    std::string moved_;
};

}  // namespace fault
