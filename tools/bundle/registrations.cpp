#include "registrations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tech_cli.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "format/store_line.h"
#include "runtime/working_names.h"
#include "util.h"

namespace tech_bundle {

namespace {

using tech_cli::kCmdLockName;
using tech_cli::kCmdSpoolName;
using tech_cli::kDumpLockName;
using tech_cli::kDumpSpoolName;
using tech_cli::kStoreName;
using tech_cli::format::Kind;
constexpr std::size_t kMaxSource = 64u << 20;  // a store or spool larger than this is cut

// Opens a working file for reading without following a link or hanging on
// a FIFO; only a regular file is accepted. ENOENT stays in errno.
Fd open_working(const std::string &path, int flags) {
    Fd fd(open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666));
    struct stat st {};
    if (fd.valid() && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd.reset();
        errno = EINVAL;
    }
    return fd;
}

bool read_text(int fd, std::string *out) {
    char buf[65536];
    while (out->size() < kMaxSource) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        out->append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Takes the whole-file write lock that spool writers take, retrying a busy
// lock every 10 ms for at most wait_ms. A lock file we cannot open or lock
// leaves the spool out.
Fd lock_spool(const char *lock_name, int wait_ms) {
    Fd fd = open_working(working_path(lock_name), O_RDWR | O_CREAT);
    if (!fd.valid()) {
        return fd;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const int64_t deadline = now_ms() + wait_ms;
    while (fcntl(fd.get(), F_SETLK, &lock) != 0) {
        if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || now_ms() >= deadline) {
            fd.reset();
            return fd;
        }
        usleep(10000);
    }
    return fd;
}

struct Collector {
    Registrations regs;
    std::unordered_set<std::string> seen_cmd;
    std::unordered_set<std::string> seen_dump;

    void add(Kind kind, std::string value) {
        const bool is_command = kind == Kind::kCommand;
        auto &seen = is_command ? seen_cmd : seen_dump;
        auto &list = is_command ? regs.commands : regs.dump_files;
        if (!value.empty() && seen.insert(value).second) {
            list.push_back(std::move(value));
        }
    }
};

// Reads a store or spool whole; a missing one is empty, any other failure
// is named in problems and gives false.
bool read_source(Collector *c, const std::string &path, std::string *text) {
    Fd fd = open_working(path, O_RDONLY);
    if (fd.valid() && read_text(fd.get(), text)) {
        return true;
    }
    if (errno != ENOENT) {
        c->regs.problems.push_back("cannot read " + path + ": " + std::strerror(errno));
    }
    return false;
}

void read_store(Collector *c) {
    std::string text;
    if (!read_source(c, working_path(kStoreName), &text)) {
        return;
    }
    // The store's lines are its entries; one the format does not know is
    // passed over, as techsh does.
    for (const std::string_view line : tech_cli::format::spool_entries(text)) {
        Kind kind = Kind::kCommand;
        std::string value;
        if (tech_cli::format::decode_store_line(line, &kind, &value)) {
            c->add(kind, std::move(value));
        }
    }
}

void read_spool(Collector *c, const char *lock_name, const char *spool_name, Kind kind,
                int wait_ms) {
    const std::string path = working_path(spool_name);
    Fd lock = lock_spool(lock_name, wait_ms);
    if (!lock.valid()) {
        c->regs.problems.push_back("cannot lock " + working_path(lock_name) + ": " +
                                   std::strerror(errno) + "; " + path + " left out");
        return;
    }
    std::string text;
    if (!read_source(c, path, &text)) {
        return;
    }
    // Each entry as the collector stores it at its next drain.
    for (const std::string_view entry : tech_cli::format::spool_entries(text)) {
        c->add(kind, std::string(entry));
    }
}

}  // namespace

namespace {

// The packaged collector's unit runs it with TMPDIR set to this.
constexpr const char *kServiceRoot = "/run/tech-cli";

// root/mng/tech_support exists as real directories, not links.
bool holds_working_dir(const std::string &root) {
    struct stat st {};
    return lstat((root + "/mng").c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           lstat((root + "/mng/tech_support").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string select_root(const std::string &given) {
    std::string root = given;
    if (root.empty()) {
        if (const char *env = std::getenv("TMPDIR"); env != nullptr) {
            return *env == '\0' ? "/" : env;
        }
        root = holds_working_dir(kServiceRoot) ? kServiceRoot : "/tmp";
    }
    setenv("TMPDIR", root.c_str(), 1);
    return root;
}

std::string working_path(const char *name) {
    char buf[tech_cli::kPathSize] = {};
    tech_cli_make_tmp_file(name, buf, sizeof buf);
    return buf;
}

Registrations read_registrations(int lock_wait_ms) {
    Collector c;
    read_store(&c);
    read_spool(&c, kCmdLockName, kCmdSpoolName, Kind::kCommand, lock_wait_ms);
    read_spool(&c, kDumpLockName, kDumpSpoolName, Kind::kDump, lock_wait_ms);
    return std::move(c.regs);
}

}  // namespace tech_bundle
