#include "dump_files.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util.h"

namespace tech_bundle {

namespace {

constexpr std::size_t kPiece = 256 * 1024;
// How long a reader child may take to open one file (a hung network file
// system, or a child its user has stopped) before it is killed.
constexpr int kReaderWaitMs = 10000;

bool same_state(const struct stat &a, const struct stat &b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Where opening a file stopped, as the reader child reports it.
enum class Stage : int32_t { ok, spawn, drop, look, type, open, replaced };
struct Outcome {
    Stage stage = Stage::ok;
    int32_t err = 0;
    uint32_t mode = 0;
};

// Looks at the path without opening it, then opens it without following a
// link and without blocking (a FIFO or device is refused before any read),
// and checks that what was opened is the regular file that was looked at.
Fd open_checked(const std::string &path, Outcome *out) {
    struct stat before {};
    if (lstat(path.c_str(), &before) != 0) {
        *out = {Stage::look, errno, 0};
        return Fd();
    }
    if (!S_ISREG(before.st_mode)) {
        *out = {Stage::type, 0, static_cast<uint32_t>(before.st_mode)};
        return Fd();
    }
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        *out = {Stage::open, errno, 0};
        return fd;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != before.st_ino ||
        st.st_dev != before.st_dev) {
        *out = {Stage::replaced, 0, 0};
        fd.reset();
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
            res->status = "unreadable";
            res->detail = "cannot start a reader as " + who(r) + ": " + std::strerror(o.err);
            return;
        case Stage::drop:
            res->status = "untrusted";
            res->detail = "cannot take the identity of " + who(r) + ": " + std::strerror(o.err);
            return;
        case Stage::type:
            res->status = "not-regular";
            res->detail = S_ISLNK(o.mode)    ? "symbolic link"
                          : S_ISDIR(o.mode)  ? "directory"
                          : S_ISFIFO(o.mode) ? "FIFO"
                                             : "not a regular file";
            return;
        case Stage::replaced:
            res->status = "not-regular";
            res->detail = "replaced while opened";
            return;
        case Stage::look:
        case Stage::open:
            break;
    }
    if (o.err == ENOENT || (o.stage == Stage::look && o.err == ENOTDIR)) {
        res->status = "missing";
    } else if (o.stage == Stage::open && o.err == ELOOP) {
        res->status = "not-regular";
    } else if (other && denied) {
        res->status = "untrusted";
        res->detail = "registered by " + who(r) + ", who may not read it: " + std::strerror(o.err);
        return;
    } else {
        res->status = "unreadable";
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
        fd = open_checked(path, &o);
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

// Receives the child's outcome and descriptor within the bound.
Fd receive_outcome(int sock, Outcome *o) {
    pollfd p{sock, POLLIN, 0};
    const int64_t deadline = now_ms() + kReaderWaitMs;
    for (;;) {
        const int64_t left = deadline - now_ms();
        const int rc = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (rc > 0) {
            break;
        }
        if (rc == 0 || errno != EINTR) {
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
// and groups, opens it as open_checked does and hands the descriptor back
// over a socket pair, so that the kernel, not a comparison of mode bits,
// decides whether that user may read it.
Fd open_as_user(const Reader &r, const std::string &path, Outcome *o) {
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
    Fd fd = receive_outcome(mine.get(), o);
    if (!fd.valid() && o->err == ETIMEDOUT) {
        kill(pid, SIGKILL);
        *o = {Stage::spawn, ETIMEDOUT, 0};  // the reader did not answer in time
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fd;
}

// Opens path as the reader, with its state in *st; a failure is the
// file's status.
Fd open_regular(const Reader &r, const std::string &path, FileResult *res, struct stat *st) {
    Outcome o;
    Fd fd = r.as_self ? open_checked(path, &o) : open_as_user(r, path, &o);
    if (fd.valid() && (fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode))) {
        o = {Stage::replaced, 0, 0};
        fd.reset();
    }
    if (!fd.valid()) {
        describe(o, r, res);
    }
    return fd;
}

bool within_budget(const struct stat &st, CopyBudget *budget, FileResult *res) {
    const auto size = static_cast<uint64_t>(st.st_size);
    res->size = size;
    if (size > budget->max_file) {
        res->status = "too-large";
        res->detail = "larger than --max-file";
        return false;
    }
    if (budget->max_total != 0 && budget->used + size > budget->max_total) {
        res->status = "too-large";
        res->detail = "over --max-total";
        budget->total_reached = true;
        return false;
    }
    budget->used += size;
    return true;
}

// Streams exactly size bytes of fd into the open member: a file that
// shrank is padded with zero bytes, one that grew is cut at size. False
// when the archive failed; *short_read or *read_error tell about the file.
bool stream(ArchiveWriter *w, int fd, uint64_t size, bool *short_read, int *read_error) {
    std::vector<char> buf(kPiece);
    uint64_t left = size;
    while (left > 0) {
        const std::size_t want = left < kPiece ? static_cast<std::size_t>(left) : kPiece;
        ssize_t n = 0;
        if (!*short_read && *read_error == 0) {
            n = read(fd, buf.data(), want);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                *read_error = errno;
            } else if (n == 0) {
                *short_read = true;
            }
        }
        if (n <= 0) {
            std::memset(buf.data(), 0, want);
            n = static_cast<ssize_t>(want);
        }
        if (!w->write(buf.data(), static_cast<std::size_t>(n))) {
            return false;
        }
        left -= static_cast<uint64_t>(n);
    }
    return true;
}

// An unnamed file in dir for a redacted copy, gone when closed.
Fd unnamed_file(const std::string &dir) {
    Fd fd(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return fd;
    }
    std::string name = dir + "/.tech-bundle-redact-XXXXXX";
    fd.reset(mkostemp(name.data(), O_CLOEXEC));
    if (fd.valid()) {
        unlink(name.c_str());
    }
    return fd;
}

// Redacts exactly size bytes of fd, line by line, into copy. False with
// errno when the copy could not be written; *short_read or *read_error tell
// about the file.
bool redact_into(const Redactor &redactor, int fd, uint64_t size, int copy, FileResult *res,
                 bool *short_read, int *read_error) {
    std::vector<char> buf(kPiece);
    std::string out;
    Redactor::Stream stream(redactor);
    uint64_t left = size;
    while (left > 0 && !*short_read && *read_error == 0) {
        const std::size_t want = left < kPiece ? static_cast<std::size_t>(left) : kPiece;
        const ssize_t n = read(fd, buf.data(), want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *read_error = errno;
        } else if (n == 0) {
            *short_read = true;
        } else {
            out.clear();
            stream.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), &out);
            if (!write_all(copy, out.data(), out.size())) {
                return false;
            }
            left -= static_cast<uint64_t>(n);
        }
    }
    out.clear();
    stream.finish(&out);
    if (!write_all(copy, out.data(), out.size())) {
        return false;
    }
    res->redactions = stream.redactions();
    res->redaction_rules = stream.counts();
    return true;
}

// The file's text, redacted, as the member; the file's state after the
// read decides its status as for a plain copy.
bool copy_redacted(ArchiveWriter *w, const std::string &member, int fd, const CopyBudget &budget,
                   FileResult *res, bool *short_read, int *read_error) {
    Fd copy = unnamed_file(budget.scratch_dir);
    if (!copy.valid() ||
        !redact_into(*budget.redactor, fd, res->size, copy.get(), res, short_read, read_error)) {
        res->status = "left-out";
        res->detail = std::string("no room for its redacted copy: ") + std::strerror(errno);
        res->redaction.clear();
        return true;
    }
    const off_t size = lseek(copy.get(), 0, SEEK_CUR);
    if (size < 0 || lseek(copy.get(), 0, SEEK_SET) != 0) {
        res->status = "left-out";
        res->detail = std::string("cannot read its redacted copy: ") + std::strerror(errno);
        res->redaction.clear();
        return true;
    }
    res->size = static_cast<uint64_t>(size);
    bool copy_short = false;
    int copy_error = 0;
    if (!w->begin(member, res->size) ||
        !stream(w, copy.get(), res->size, &copy_short, &copy_error)) {
        return false;
    }
    if (copy_short || copy_error != 0) {
        *read_error = copy_error != 0 ? copy_error : EIO;
    }
    return true;
}

// Whether the file can be redacted line by line: its leading bytes, read
// without moving the offset. nullptr when it can; else why not.
const char *not_text(int fd, uint64_t size) {
    std::string head(static_cast<std::size_t>(std::min<uint64_t>(size, kBinaryWindow)), '\0');
    const ssize_t n = pread(fd, head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return binary_kind(head);
}

}  // namespace

bool copy_file(ArchiveWriter *w, const std::string &member, CopyBudget *budget, FileResult *res) {
    struct stat st {};
    Fd fd;
    for (const Reader &r : res->readers) {
        if ((fd = open_regular(r, res->path, res, &st)).valid()) {
            res->detail.clear();
            break;
        }
    }
    if (!fd.valid() || !within_budget(st, budget, res)) {
        return true;
    }
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    bool short_read = false;
    int read_error = 0;
    const char *binary = budget->redactor != nullptr ? not_text(fd.get(), res->size) : nullptr;
    if (binary != nullptr && budget->no_binary) {
        budget->used -= res->size;
        res->status = "left-out";
        res->detail = std::string("not text (") + binary + "), left out by --no-binary";
        return true;
    }
    if (budget->redactor != nullptr && binary == nullptr) {
        res->redaction = "redacted";
        if (!copy_redacted(w, member, fd.get(), *budget, res, &short_read, &read_error)) {
            return false;
        }
        if (res->status == "left-out") {
            return true;
        }
    } else {
        if (binary != nullptr) {
            res->redaction = "not-redacted";
            res->detail = std::string("copied as it is: ") + binary;
        }
        if (!w->begin(member, res->size) ||
            !stream(w, fd.get(), res->size, &short_read, &read_error)) {
            return false;
        }
    }
    res->sha256 = w->end();
    if (res->sha256.empty()) {
        return false;
    }
    res->member = member;
    struct stat after {};
    if (read_error != 0) {
        res->status = "unreadable";
        res->detail = std::string("read failed: ") + std::strerror(read_error);
    } else if (short_read || fstat(fd.get(), &after) != 0 || !same_state(st, after)) {
        res->status = "changed";
        res->detail = "size or modification time moved while it was read";
    } else {
        res->status = "copied";
    }
    return true;
}

}  // namespace tech_bundle
