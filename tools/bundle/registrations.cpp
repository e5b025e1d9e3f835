#include "registrations.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "format/line_stream.h"
#include "runtime/deadline.h"
#include "runtime/file_lock.h"
#include "runtime/temporary_root.h"
#include "runtime/working_file.h"
#include "runtime/working_names.h"
#include "signals.h"
#include "util.h"

namespace tech_bundle {

namespace {

using tech_cli::kCmdLockName;
using tech_cli::kCmdSpoolName;
using tech_cli::kDumpLockName;
using tech_cli::kDumpSpoolName;
using tech_cli::kStoreName;
using tech_cli::format::Kind;

// The last component of a working name: ".tech_cmd.txt".
const char *base_name(const char *name) {
    return std::strrchr(name, '/') + 1;
}

std::string owner_text(uid_t uid) {
    std::string s = "uid " + std::to_string(uid);
    passwd pw{};
    passwd *found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
        s += std::string(" (") + found->pw_name + ")";
    }
    return s;
}

bool owned_by_us(const struct stat &st) {
    return st.st_uid == 0 || st.st_uid == geteuid();
}

// Opens one folder of the chain below parent without following a link and
// judges it. False when it cannot be read (absent, a link, not a folder).
bool open_folder(int parent, const char *name, const std::string &shown, WorkingDir *wd, Fd *out) {
    struct stat before {};
    if (fstatat(parent, name, &before, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            wd->trusted = false;
            wd->reason = shown + ": " + std::strerror(errno);
        }
        return false;
    }
    if (S_ISLNK(before.st_mode) || !S_ISDIR(before.st_mode)) {
        wd->trusted = false;
        wd->reason = shown +
                     (S_ISLNK(before.st_mode) ? " is a symbolic link" : " is not a directory") +
                     " (owner " + owner_text(before.st_uid) + ")";
        return false;
    }
    Fd fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || st.st_ino != before.st_ino ||
        st.st_dev != before.st_dev) {
        wd->trusted = false;
        wd->reason = shown + (fd.valid() ? " was replaced while it was checked"
                                         : ": " + std::string(std::strerror(errno)));
        return false;
    }
    if (wd->trusted && !owned_by_us(st)) {
        wd->trusted = false;
        wd->reason = shown + " is owned by " + owner_text(st.st_uid);
    } else if (wd->trusted && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        wd->trusted = false;
        wd->reason = shown + " is writable by group or others (mode " + mode + ", owner " +
                     owner_text(st.st_uid) + ")";
    }
    *out = std::move(fd);
    return true;
}

// The chain TMPDIR/mng/tech_support, each folder opened below the one
// before, so that nothing read afterwards can be redirected. *dir stays
// invalid when the working directory cannot be read.
WorkingDir open_working_dir(Fd *dir) {
    WorkingDir wd;
    wd.trusted = true;
    const std::string root(tech_cli::temporary_root());
    wd.path = working_path(tech_cli::kStoreName).empty() ? "" : root + "/mng/tech_support";
    if (wd.path.empty()) {
        return wd;
    }
    Fd mng;
    if (!open_folder(AT_FDCWD, (root + "/mng").c_str(), root + "/mng", &wd, &mng) ||
        !open_folder(mng.get(), "tech_support", wd.path, &wd, dir)) {
        dir->reset();
        return wd;
    }
    wd.readable = true;
    return wd;
}

// A working file's name below the opened working directory, through the
// directory's descriptor: a folder of the chain replaced after it was
// checked cannot redirect the open. Without /proc (a bare chroot), the
// checked path, as the library itself opens it.
std::string below(int dir, const char *name) {
    const std::string via = "/proc/self/fd/" + std::to_string(dir);
    struct stat st {};
    if (stat(via.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return working_path(name);
    }
    return via + "/" + base_name(name);
}

// Opens a working file as the library and the collector open theirs
// (regular, one link, never through a link, never hanging on a FIFO): a
// hard link planted in a folder of another user's could be a file of
// someone else's. ENOENT stays in errno; *why says what was refused, with
// the system's word for it when that says more.
Fd open_working(int dir, const char *name, int flags, struct stat *st, std::string *why) {
    tech_cli::WorkingFileRefusal refusal;
    Fd fd(tech_cli::open_working_file(below(dir, name).c_str(), flags, st, &refusal));
    if (!fd.valid()) {
        const int err = errno;
        *why = refusal.data();
        if (*why != std::strerror(err)) {
            *why += std::string(" (") + std::strerror(err) + ")";
        }
        errno = err;
    }
    return fd;
}

// Takes the whole-file write lock that spool writers take, waiting at most
// wait_ms while another process holds it, and no longer once a stop signal
// arrived. A lock file we cannot open or lock leaves the spool out. In a
// working directory that is not trusted the lock file is never created:
// without one, the spool is read unlocked (*absent), which is no worse, as
// nothing of it is trusted.
Fd lock_spool(int dir, const char *lock_name, bool may_create, int wait_ms, bool *absent,
              std::string *why) {
    struct stat st {};
    Fd fd = open_working(dir, lock_name, O_RDWR | (may_create ? O_CREAT : 0), &st, why);
    *absent = !fd.valid() && errno == ENOENT && !may_create;
    if (!fd.valid()) {
        return fd;
    }
    switch (tech_cli::lock_whole_file(fd.get(), tech_cli::Deadline(wait_ms), stop_requested)) {
        case tech_cli::LockWait::kTaken:
            return fd;
        case tech_cli::LockWait::kBusy:
            *why = "still locked after " + std::to_string(wait_ms) + " ms";
            break;
        case tech_cli::LockWait::kStopped:
            *why = "the run was stopped";
            break;
        case tech_cli::LockWait::kFailed:
            *why = std::strerror(errno);
            break;
    }
    fd.reset();
    return fd;
}

struct Collector {
    Registrations regs;
    int dir = -1;
    std::unordered_map<std::string, std::size_t> seen_cmd;  // value -> index
    std::unordered_map<std::string, std::size_t> seen_dump;
    // Kind, index and sender of every registration kept: one text may have
    // many thousands of senders, each looked up in constant time.
    std::unordered_set<std::string> seen_senders;

    static std::string sender_key(bool is_command, std::size_t index, const Sender &s) {
        std::string key(1, is_command ? 'c' : 'd');
        key.append(reinterpret_cast<const char *>(&index), sizeof index);
        if (s.known) {
            key.append(reinterpret_cast<const char *>(&s.uid), sizeof s.uid);
            key.append(reinterpret_cast<const char *>(&s.gid), sizeof s.gid);
        }
        return key;
    }

    void add(Kind kind, std::string value, const Sender &sender) {
        if (value.empty()) {
            return;
        }
        const bool is_command = kind == Kind::kCommand;
        auto &seen = is_command ? seen_cmd : seen_dump;
        auto &list = is_command ? regs.commands : regs.dump_files;
        const auto [it, added] = seen.emplace(value, list.size());
        if (seen_senders.insert(sender_key(is_command, it->second, sender)).second) {
            if (added) {
                list.push_back({std::move(value), {}});
            }
            list[it->second].senders.push_back(sender);
        }
    }

    void problem(const std::string &text) { regs.problems.push_back(text); }
};

std::string shown_path(const Collector &c, const char *name) {
    return c.regs.dir.path + "/" + base_name(name);
}

// A store whose lines can be believed about their senders: only the
// collector (root, or this program's user) can have written it.
bool store_trusted(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && owned_by_us(st) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Streams a store or spool; a missing one is empty, any other failure is
// named in problems.
void read_source(Collector *c, const char *name,
                 const std::function<void(const struct stat &, std::string_view)> &on_line) {
    struct stat st {};
    std::string why;
    Fd fd = open_working(c->dir, name, O_RDONLY, &st, &why);
    if (fd.valid() &&
        tech_cli::format::for_each_line(fd.get(), [&](std::string_view l) { on_line(st, l); })) {
        return;
    }
    if (errno != ENOENT) {
        c->problem("cannot read " + shown_path(*c, name) + ": " +
                   (fd.valid() ? std::strerror(errno) : why));
    }
}

void read_store(Collector *c) {
    std::size_t unknown_lines = 0;
    // The store's lines are its entries; one the format does not know is
    // passed over, as techsh does, and counted.
    read_source(c, kStoreName, [&](const struct stat &st, std::string_view line) {
        Kind kind = Kind::kCommand;
        std::string value;
        Sender sender;
        if (!tech_cli::format::decode_store_line(line, &kind, &value, &sender)) {
            ++unknown_lines;
            return;
        }
        c->add(kind, std::move(value), store_trusted(st) ? sender : Sender{});
    });
    if (unknown_lines > 0) {
        c->problem(std::to_string(unknown_lines) + " line" + (unknown_lines == 1 ? "" : "s") +
                   " of " + shown_path(*c, kStoreName) + " not understood and left out");
    }
}

void read_spool(Collector *c, const char *lock_name, const char *spool_name, Kind kind,
                int wait_ms) {
    bool absent = false;
    std::string why;
    Fd lock = lock_spool(c->dir, lock_name, c->regs.dir.trusted, wait_ms, &absent, &why);
    if (!lock.valid() && !absent) {
        c->problem("cannot lock " + shown_path(*c, lock_name) + ": " + why + "; " +
                   shown_path(*c, spool_name) + " left out");
        return;
    }
    // Each entry as the collector stores it at its next drain.
    read_source(c, spool_name, [&](const struct stat &, std::string_view entry) {
        c->add(kind, std::string(entry), Sender{});
    });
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
    if (given.empty() && std::getenv("TMPDIR") != nullptr) {
        const std::string_view env = tech_cli::temporary_root();
        return env.empty() ? "/" : std::string(env);
    }
    const std::string root = !given.empty()                    ? given
                             : holds_working_dir(kServiceRoot) ? kServiceRoot
                                                               : "/tmp";
    setenv("TMPDIR", root.c_str(), 1);
    return root;
}

std::string working_path(const char *name) {
    const std::string root(tech_cli::temporary_root());
    if (root.size() + std::strlen(kStoreName) > tech_cli::kPathSize - 1) {
        return "";  // the library would refuse it as well
    }
    return root + name;
}

WorkingDir check_working_dir() {
    Fd dir;
    return open_working_dir(&dir);
}

Registrations read_registrations(int lock_wait_ms) {
    Collector c;
    Fd dir;
    c.regs.dir = open_working_dir(&dir);
    if (!dir.valid()) {
        if (!c.regs.dir.reason.empty()) {
            c.problem(c.regs.dir.reason + "; no registration was read");
        }
        return std::move(c.regs);
    }
    c.dir = dir.get();
    read_store(&c);
    read_spool(&c, kCmdLockName, kCmdSpoolName, Kind::kCommand, lock_wait_ms);
    read_spool(&c, kDumpLockName, kDumpSpoolName, Kind::kDump, lock_wait_ms);
    return std::move(c.regs);
}

}  // namespace tech_bundle
