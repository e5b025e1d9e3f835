#include "file_open.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/working_file.h"

namespace tech_bundle {

namespace {

// How long a reader child may take to open one file (a hung network file
// system, or a child its user has stopped) before it is killed.
constexpr int kReaderWaitMs = 10000;
// How often a wait for a reader child looks at the stop and the deadline.
constexpr int64_t kStopPollMs = 100;

// Where opening a file stopped, as the reader child reports it.
enum class Stage : int32_t { ok, spawn, drop, look, type, open, replaced, stopped };
struct Outcome {
    Stage stage = Stage::ok;
    int32_t err = 0;
    uint32_t mode = 0;
};

// A dump file is a user's file, not a working file, and is opened by rules
// of its own: it may have other names (whether its registrant may read it
// is the kernel's to say, in the reader child), but a name that is not a
// regular file is never opened, since opening a device has effects. Then it
// is opened without following a link and without blocking; open_regular
// judges what was opened.
Fd open_dump_file(const std::string &path, Outcome *out) {
    struct stat at {};
    if (lstat(path.c_str(), &at) != 0) {
        *out = {Stage::look, errno, 0};
        return Fd();
    }
    if (!S_ISREG(at.st_mode)) {
        *out = {Stage::type, 0, static_cast<uint32_t>(at.st_mode)};
        return Fd();
    }
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        *out = {Stage::open, errno, 0};
    }
    return fd;
}

// One of the library's working files, opened as the library and the
// collector open theirs: a regular file with one link.
Fd open_working(const std::string &path, FileResult *res, struct stat *st) {
    tech_cli::WorkingFileRefusal why;
    Fd fd(tech_cli::open_working_file(path.c_str(), O_RDONLY, st, &why));
    if (!fd.valid()) {
        const int err = errno;
        res->status = err == ENOENT                  ? FileStatus::kMissing
                      : err == ENXIO || err == ELOOP ? FileStatus::kNotRegular
                                                     : FileStatus::kUnreadable;
        res->detail = why.data();
    }
    return fd;
}

std::string who(const Reader &r) {
    std::string s = "uid " + std::to_string(r.uid);
    passwd pw{};
    passwd *found = nullptr;
    char buf[1024];
    if (getpwuid_r(r.uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
        s += std::string(" (") + found->pw_name + ")";
    }
    return s;
}

// Turns where the open stopped into the file's status. A refusal to the
// registrant is "untrusted": the file is not theirs to hand over.
void describe(const Outcome &o, const Reader &r, FileResult *res) {
    const bool other = !r.as_self;
    const bool denied = o.err == EACCES || o.err == EPERM;
    switch (o.stage) {
        case Stage::ok:
            return;
        case Stage::spawn:
            res->status = FileStatus::kUnreadable;
            res->detail = "cannot start a reader as " + who(r) + ": " + std::strerror(o.err);
            return;
        case Stage::drop:
            res->status = FileStatus::kUntrusted;
            res->detail = "cannot take the identity of " + who(r) + ": " + std::strerror(o.err);
            return;
        case Stage::type:
            res->status = FileStatus::kNotRegular;
            res->detail = S_ISLNK(o.mode)    ? "symbolic link"
                          : S_ISDIR(o.mode)  ? "directory"
                          : S_ISFIFO(o.mode) ? "FIFO"
                                             : "not a regular file";
            return;
        case Stage::replaced:
            res->status = FileStatus::kNotRegular;
            res->detail = "replaced while opened";
            return;
        case Stage::stopped:
            res->status = FileStatus::kSkipped;
            res->detail = "the run was stopped";
            return;
        case Stage::look:
        case Stage::open:
            break;
    }
    if (o.err == ENOENT || (o.stage == Stage::look && o.err == ENOTDIR)) {
        res->status = FileStatus::kMissing;
    } else if (o.stage == Stage::open && o.err == ELOOP) {
        res->status = FileStatus::kNotRegular;
    } else if (other && denied) {
        res->status = FileStatus::kUntrusted;
        res->detail = "registered by " + who(r) + ", who may not read it: " + std::strerror(o.err);
        return;
    } else {
        res->status = FileStatus::kUnreadable;
    }
    res->detail = std::strerror(o.err);
}

// The groups the user has at login; just gid when the user is unknown.
std::vector<gid_t> groups_of(const Reader &r) {
    passwd pw{};
    passwd *found = nullptr;
    char buf[4096];
    if (getpwuid_r(r.uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
        return {r.gid};
    }
    std::vector<gid_t> groups(64);
    int n = static_cast<int>(groups.size());
    while (getgrouplist(found->pw_name, r.gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<std::size_t>(n) + 64);
        n = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(n));
    return groups;
}

// In the child: drops to the reader's ids, opens the file and sends the
// outcome, with the descriptor when it opened.
[[noreturn]] void reader_child(const Reader &r, const std::vector<gid_t> &groups,
                               const std::string &path, int sock) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing of the parent's is needed here but the socket.
    if (sock > 3) {
        close_range(3, static_cast<unsigned>(sock) - 1, 0);
    }
    close_range(static_cast<unsigned>(sock) + 1, ~0u, 0);
    Outcome o;
    Fd fd;
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(r.gid, r.gid, r.gid) != 0 ||
        setresuid(r.uid, r.uid, r.uid) != 0) {
        o = {Stage::drop, errno, 0};
    } else if (getuid() != r.uid || geteuid() != r.uid || getegid() != r.gid) {
        o = {Stage::drop, EPERM, 0};
    } else {
        prctl(PR_SET_DUMPABLE, 0);  // its user may not look into it
        fd = open_dump_file(path, &o);
    }
    iovec iov{&o, sizeof o};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd.valid()) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        const int raw = fd.get();
        std::memcpy(CMSG_DATA(c), &raw, sizeof raw);
    }
    const bool sent = sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof o);
    _exit(sent ? 0 : 1);
}

// Receives the child's outcome and descriptor within the bound, giving up
// at once when the copy must stop (a signal, the deadline of the files).
Fd receive_outcome(int sock, const CopyBudget &budget, Outcome *o) {
    pollfd p{sock, POLLIN, 0};
    const int64_t deadline = now_ms() + kReaderWaitMs;
    for (;;) {
        if (must_stop(budget)) {
            *o = {Stage::stopped, 0, 0};
            return Fd();
        }
        const int64_t left = std::min<int64_t>(deadline - now_ms(), kStopPollMs);
        const int rc = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (rc > 0) {
            break;
        }
        if (rc < 0 && errno != EINTR) {
            *o = {Stage::open, errno, 0};
            return Fd();
        }
        if (rc == 0 && now_ms() >= deadline) {
            *o = {Stage::open, ETIMEDOUT, 0};
            return Fd();
        }
    }
    iovec iov{o, sizeof *o};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = 0;
    do {
        n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    Fd fd;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); n > 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int raw = -1;
            std::memcpy(&raw, CMSG_DATA(c), sizeof raw);
            fd.reset(raw);
        }
    }
    if (n != static_cast<ssize_t>(sizeof *o) || (o->stage == Stage::ok) != fd.valid()) {
        *o = {Stage::open, n < 0 ? errno : EPROTO, 0};
        fd.reset();
    }
    return fd;
}

// Opens the file as the reader's user: a child takes the user's uid, gid
// and groups, opens it as open_dump_file does and hands the descriptor back
// over a socket pair, so that the kernel, not a comparison of mode bits,
// decides whether that user may read it.
Fd open_as_user(const Reader &r, const std::string &path, const CopyBudget &budget, Outcome *o) {
    const std::vector<gid_t> groups = groups_of(r);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        *o = {Stage::spawn, errno, 0};
        return Fd();
    }
    Fd mine(sv[0]);
    Fd theirs(sv[1]);
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);  // no handler of ours runs in the child
    const pid_t pid = fork();
    if (pid == 0) {
        reader_child(r, groups, path, theirs.get());
    }
    const int fork_error = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    theirs.reset();
    if (pid < 0) {
        *o = {Stage::spawn, fork_error, 0};
        return Fd();
    }
    Fd fd = receive_outcome(mine.get(), budget, o);
    if (!fd.valid() && o->stage == Stage::stopped) {
        kill(pid, SIGKILL);
    } else if (!fd.valid() && o->err == ETIMEDOUT) {
        kill(pid, SIGKILL);
        *o = {Stage::spawn, ETIMEDOUT, 0};  // the reader did not answer in time
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fd;
}

}  // namespace

// Opens path as the reader, with its state in *st; a failure is the
// file's status.
Fd open_regular(const Reader &r, const std::string &path, const CopyBudget &budget, FileResult *res,
                struct stat *st) {
    if (res->working) {
        return open_working(path, res, st);
    }
    Outcome o;
    Fd fd = r.as_self ? open_dump_file(path, &o) : open_as_user(r, path, budget, &o);
    if (fd.valid() && (fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode))) {
        o = {Stage::replaced, 0, 0};
        fd.reset();
    }
    if (!fd.valid()) {
        describe(o, r, res);
    }
    return fd;
}

}  // namespace tech_bundle
