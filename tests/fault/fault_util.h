// Small helpers shared by the fault tests: clocks, error texts, file
// sizes and a short working root. Children, waits and line splitting are
// in tests/support.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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

// FNV-1a of a file's content: a victim outside the working directory
// must keep it.
inline uint64_t checksum(const std::string &data) {
    uint64_t h = 1469598103934665603ull;
    for (const char c : data) {
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return h;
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
