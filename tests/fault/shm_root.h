// A temporary root on a memory file system, for tests about contention
// between processes: on a disk, every O_SYNC spool append waits for the
// journal, and under a parallel test suite that wait (not the lock) would
// decide whether a registration gets the lock within its bound.
#pragma once

#include <ftw.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/statfs.h>

#include <string>

namespace fault {

// While it lives, TMPDIR is a fresh directory below /dev/shm when that is
// a tmpfs; otherwise it leaves TMPDIR alone and says why in reason().
class ShmRoot {
  public:
    ShmRoot() {
        struct statfs fs {};
        if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
            reason_ = "/dev/shm is not a tmpfs here";
            return;
        }
        char tmpl[] = "/dev/shm/tcl.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            reason_ = "no directory can be made in /dev/shm";
            return;
        }
        root_ = tmpl;
        const char *old = getenv("TMPDIR");
        had_ = old != nullptr;
        saved_ = had_ ? old : "";
        setenv("TMPDIR", root_.c_str(), 1);
    }
    ~ShmRoot() {
        if (root_.empty()) {
            return;
        }
        if (had_) {
            setenv("TMPDIR", saved_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    ShmRoot(const ShmRoot &) = delete;
    ShmRoot &operator=(const ShmRoot &) = delete;

    bool active() const { return !root_.empty(); }
    const std::string &reason() const { return reason_; }
    // The root in use: the memory one, or fallback when there is none.
    std::string root_or(const std::string &fallback) const { return active() ? root_ : fallback; }

  private:
    static int remove_entry(const char *p, const struct stat *, int, FTW *) {
        ::remove(p);
        return 0;
    }

    std::string root_;
    std::string saved_;
    bool had_ = false;
    std::string reason_;
};

}  // namespace fault
