// Helpers shared by the registration tests: the working paths, and a
// byte-level listener started and stopped by its process id. The
// collector, lock holders, tech-reg runs and record bytes come from
// tests/support.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/working_names.h"
#include "tech_cli.h"
#include "test_support.h"

namespace reg_test {

inline std::string pid_text() {
    return std::to_string(getpid());
}

// Working paths of the registration files, relative to TMPDIR: the
// library's own working names under the tests' short names.
namespace names {}  // namespace names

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
        const std::string ok = tech_cli_test::read_bounded(ready[0], 1);
        close(ready[0]);
        return ok == "1";
    }

    // The bytes of the next connection that ended; "<none>" when none
    // ended within the limit.
    std::string next_connection(int limit_ms = 10000) {
        const std::string len_bytes = tech_cli_test::read_bounded(data_[0], 4, limit_ms);
        if (len_bytes.size() != 4) {
            return "<none>";
        }
        uint32_t len;
        std::memcpy(&len, len_bytes.data(), 4);
        return tech_cli_test::read_bounded(data_[0], len, limit_ms);
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            tech_cli_test::wait_child(pid_);
            pid_ = -1;
            close(data_[0]);
        }
    }

  private:
    pid_t pid_ = -1;
    int data_[2] = {-1, -1};
};

}  // namespace reg_test
