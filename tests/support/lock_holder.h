// A spool-lock holder in another process, for the tests that make a
// registration or the collector meet a busy lock. Inline, so that only the
// tests that use it need the library's lock functions.
#pragma once

#include <signal.h>
#include <unistd.h>

#include "tech_cli.h"
#include "test_support.h"

namespace tech_cli_test {

// Another process holding the command spool's lock (or the dump spool's)
// from hold() until release(), which kills it by its pid: the lock goes
// with the process.
class LockHolder {
  public:
    LockHolder() = default;
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;
    ~LockHolder() { release(); }

    // True once the child holds the lock; it ends itself after alarm_s.
    bool hold(bool dump = false, unsigned alarm_s = 120) {
        release();  // one holder process at a time
        Pipe ready;
        pid_ = fork_child([&] {
            ready.close_read();
            ::alarm(alarm_s);
            const char ok =
                (dump ? tech_cli_lock_dumpfile() : tech_cli_lock_cmdfile()) >= 0 ? '1' : '0';
            (void)!::write(ready.w, &ok, 1);
            for (;;) {
                ::pause();
            }
            return 0;
        });
        ready.close_write();
        return pid_ > 0 && read_bounded(ready.r, 1, 10000) == "1";
    }
    void release() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            wait_status(pid_, 10000, &status);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

}  // namespace tech_cli_test
