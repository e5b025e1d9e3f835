#include "dump_files.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "head_tail.h"
#include "runtime/working_file.h"
#include "signals.h"
#include "util.h"

namespace tech_bundle {

bool must_stop(const CopyBudget &b) {
    return (b.stoppable && stop_requested()) || now_ms() >= b.deadline_ms;
}

namespace {

constexpr std::size_t kPiece = 256 * 1024;
// How long a reader child may take to open one file (a hung network file
// system, or a child its user has stopped) before it is killed.
constexpr int kReaderWaitMs = 10000;
// How often a wait for a reader child looks at the stop and the deadline.
constexpr int64_t kStopPollMs = 100;
// The speed assumed before any has been measured: slow, so that the first
// large file under a near deadline is cut rather than overrunning it.
constexpr uint64_t kAssumedBytesPerMs = 16 * 1024;
// Only this share of the time left is planned for one member.
constexpr int kPlanPercent = 75;
// Only copies at least this large size later members: in a small one the
// cost of opening (a reader child, the member's header) outweighs the
// bytes, and many small files would make the speed look so low that a
// large file is cut with most of the time still left.
constexpr uint64_t kTimedCopyMin = 1024 * 1024;

// The most bytes a member can have to be written before the deadline.
uint64_t plannable(const CopyBudget &b) {
    if (b.deadline_ms == INT64_MAX) {
        return UINT64_MAX;
    }
    const int64_t left = b.deadline_ms - now_ms();
    if (left <= 0) {
        return 0;
    }
    const uint64_t per_ms =
        b.timed_ms >= 200 ? std::max<uint64_t>(b.timed_bytes / static_cast<uint64_t>(b.timed_ms), 1)
                          : kAssumedBytesPerMs;
    return per_ms * static_cast<uint64_t>(left) * kPlanPercent / 100;
}

// A file whose size says nothing about its content: proc and sysfs files
// report 0 or a page size; other files of size 0 may still be read.
bool is_pseudo(int fd, const struct stat &st) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) {
        return true;
    }
    return st.st_size == 0;
}

bool same_state(const struct stat &a, const struct stat &b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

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

bool within_budget(const struct stat &st, CopyBudget *budget, FileResult *res) {
    const auto size = static_cast<uint64_t>(st.st_size);
    res->size = size;
    if (size > budget->max_file) {
        res->status = FileStatus::kTooLarge;
        res->detail = "larger than --max-file";
        return false;
    }
    if (budget->max_total != 0 && budget->used + size > budget->max_total) {
        res->status = FileStatus::kTooLarge;
        res->detail = "over --max-total";
        budget->total_reached = true;
        return false;
    }
    budget->used += size;
    return true;
}

// Streams exactly size bytes of fd into the open member: a file that
// shrank is padded with zero bytes, one that grew is cut at size. The stop
// is checked between pieces; once it says stop, no more is read and the
// rest is zero bytes (*stopped_at is where). False when the archive failed;
// *short_read or *read_error tell about the file.
bool stream(ArchiveWriter *w, int fd, uint64_t size, const CopyBudget &budget, bool *short_read,
            int *read_error, uint64_t *stopped_at) {
    std::vector<char> buf(kPiece);
    uint64_t left = size;
    while (left > 0) {
        const std::size_t want = left < kPiece ? static_cast<std::size_t>(left) : kPiece;
        ssize_t n = 0;
        if (*stopped_at == UINT64_MAX && must_stop(budget)) {
            *stopped_at = size - left;
        }
        if (!*short_read && *read_error == 0 && *stopped_at == UINT64_MAX) {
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

// An unnamed file in dir (a redacted copy, or what a pseudo-file holds
// beyond its first piece), gone when closed; created exclusively (mode 0600)
// and unlinked at once where the file system has no O_TMPFILE.
Fd unnamed_file(const std::string &dir) {
    Fd fd(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return fd;
    }
    std::string name = dir + "/.tech-bundle-copy-XXXXXX";
    fd.reset(mkostemp(name.data(), O_CLOEXEC));
    if (fd.valid()) {
        unlink(name.c_str());
    }
    return fd;
}

// Feeds one piece of text to the redactor and appends what comes out to
// copy. False with errno when copy could not be written.
bool redact_piece(Redactor::Stream *stream, std::string_view piece, int copy) {
    std::string out;
    stream->feed(piece, &out);
    return write_all(copy, out.data(), out.size());
}

// Ends the redaction of a text: its last line, and the counts in *res.
bool redact_end(Redactor::Stream *stream, int copy, FileResult *res) {
    std::string out;
    stream->finish(&out);
    if (!write_all(copy, out.data(), out.size())) {
        return false;
    }
    res->redactions = stream->redactions();
    res->redaction_rules = stream->counts();
    return true;
}

// Redacts at most size bytes of fd, line by line, into copy. The stop is
// checked between pieces: once it says stop no more is read, and
// *stopped_at is how much was. False with errno when the copy could not
// be written; *short_read or *read_error tell about the file.
bool redact_into(const CopyBudget &budget, int fd, uint64_t size, int copy, FileResult *res,
                 bool *short_read, int *read_error, uint64_t *stopped_at) {
    std::vector<char> buf(kPiece);
    Redactor::Stream stream(*budget.redactor);
    uint64_t done = 0;
    while (done < size && !*short_read && *read_error == 0) {
        if (must_stop(budget)) {
            *stopped_at = done;
            break;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(size - done, kPiece));
        const ssize_t n = read(fd, buf.data(), want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *read_error = errno;
        } else if (n == 0) {
            *short_read = true;
        } else {
            if (!redact_piece(&stream, std::string_view(buf.data(), static_cast<std::size_t>(n)),
                              copy)) {
                return false;
            }
            done += static_cast<uint64_t>(n);
        }
    }
    return redact_end(&stream, copy, res);
}

bool full_disk(int err) {
    return err == ENOSPC || err == EDQUOT;
}

// Whether the output folder has room for size bytes of the file (its
// member, or its redacted copy); else the file is "no-space".
bool has_room(const CopyBudget &b, uint64_t size, FileResult *res) {
    std::string why;
    if (!b.fits || b.fits(size, &why)) {
        return true;
    }
    res->status = FileStatus::kNoSpace;
    res->detail = why;
    res->redaction.clear();
    res->redactions = 0;
    res->redaction_rules.clear();
    return false;
}

// The same for the redacted copy just made, now that its size is known.
bool copy_has_room(const CopyBudget &b, int copy, FileResult *res) {
    const off_t size = lseek(copy, 0, SEEK_CUR);
    return size < 0 || has_room(b, static_cast<uint64_t>(size), res);
}

// A redacted copy that could not be made: the file is left out rather than
// shipped as it is.
void no_redacted_copy(const char *why, FileResult *res) {
    res->status = full_disk(errno) ? FileStatus::kNoSpace : FileStatus::kLeftOut;
    res->detail = std::string(why) + std::strerror(errno);
    res->redaction.clear();
    res->redactions = 0;
    res->redaction_rules.clear();
}

// Archives the finished redacted copy as member, now that its size is
// known; res->size becomes that size. The stop is still checked between
// pieces (*copy_stopped_at: where). False when the archive failed; "left-out"
// when the copy cannot be read back.
bool archive_copy(ArchiveWriter *w, const std::string &member, int copy, const CopyBudget &budget,
                  FileResult *res, int *read_error, uint64_t *copy_stopped_at) {
    const off_t size = lseek(copy, 0, SEEK_CUR);
    if (size < 0 || lseek(copy, 0, SEEK_SET) != 0) {
        no_redacted_copy("cannot read its redacted copy: ", res);
        return true;
    }
    res->size = static_cast<uint64_t>(size);
    bool copy_short = false;
    int copy_error = 0;
    if (!w->begin(member, res->size) ||
        !stream(w, copy, res->size, budget, &copy_short, &copy_error, copy_stopped_at)) {
        return false;
    }
    if (copy_short || copy_error != 0) {
        *read_error = copy_error != 0 ? copy_error : EIO;
    }
    return true;
}

// Whether a text can be redacted line by line, from its leading bytes:
// nullptr when it can; else why not.
const char *not_text(std::string_view head) {
    return binary_kind(head.substr(0, std::min(head.size(), kBinaryWindow)));
}

// The same for a regular file, read without moving its offset.
const char *not_text(int fd, uint64_t size) {
    std::string head(static_cast<std::size_t>(std::min<uint64_t>(size, kBinaryWindow)), '\0');
    const ssize_t n = pread(fd, head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return binary_kind(head);
}

// Reads a pseudo-file to its end, at most max + 1 bytes, checking the stop
// between pieces: the first piece in *head, the rest spilled to *spill so
// that memory stays small (a proc file can be gigabytes). The total in
// *total. False with *read_error (errno), or with *stopped set.
bool read_pseudo(int fd, const CopyBudget &budget, std::string *head, Fd *spill, uint64_t *total,
                 int *read_error, bool *stopped) {
    std::vector<char> buf(kPiece);
    *total = 0;
    while (*total <= budget.max_file) {
        if (must_stop(budget)) {
            *stopped = true;
            return false;
        }
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *read_error = errno;
            return false;
        }
        if (n == 0) {
            return true;
        }
        const auto len = static_cast<std::size_t>(n);
        if (*total + len <= kPiece) {
            head->append(buf.data(), len);
        } else {
            if (!spill->valid()) {
                *spill = unnamed_file(budget.scratch_dir);
            }
            if (!spill->valid() || !write_all(spill->get(), buf.data(), len)) {
                *read_error = errno;
                return false;
            }
        }
        *total += len;
    }
    return true;
}

// Hands what a pseudo-file held to put, piece by piece: the head, then the
// spill. False when put says so or the spill cannot be read back (errno).
template <typename Put>
bool each_held(const std::string &head, const Fd &spill, uint64_t total, Put put) {
    if (!put(std::string_view(head))) {
        return false;
    }
    std::vector<char> buf(kPiece);
    for (uint64_t at = 0; at < total - head.size();) {
        const ssize_t n = pread(spill.get(), buf.data(), buf.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            errno = n == 0 ? EIO : errno;
            return false;
        }
        if (!put(std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
            return false;
        }
        at += static_cast<uint64_t>(n);
    }
    return true;
}

// A pseudo-file, read to its end first (its size says nothing), then
// redacted like any text or left out or copied as it is.
bool copy_pseudo(ArchiveWriter *w, const std::string &member, int fd, CopyBudget *budget,
                 FileResult *res) {
    std::string head;
    Fd spill;
    uint64_t total = 0;
    int read_error = 0;
    bool stopped = false;
    if (!read_pseudo(fd, *budget, &head, &spill, &total, &read_error, &stopped)) {
        res->status = stopped                 ? FileStatus::kSkipped
                      : full_disk(read_error) ? FileStatus::kNoSpace
                                              : FileStatus::kUnreadable;
        res->detail = stopped ? "the run was stopped"
                              : std::string("read failed: ") + std::strerror(read_error);
        return true;
    }
    const char *binary = budget->redactor != nullptr ? not_text(head) : nullptr;
    if (binary != nullptr && budget->no_binary) {
        res->size = total;
        res->status = FileStatus::kLeftOut;
        res->detail = std::string("not text (") + binary + "), left out by --no-binary";
        return true;
    }
    struct stat st {};
    st.st_size = static_cast<off_t>(total);
    if (!within_budget(st, budget, res)) {
        return true;
    }
    if (!has_room(*budget, total, res)) {
        budget->used -= total;
        return true;
    }
    if (budget->redactor != nullptr && binary == nullptr) {
        res->redaction = "redacted";
        Fd copy = unnamed_file(budget->scratch_dir);
        Redactor::Stream redact(*budget->redactor);
        if (!copy.valid() ||
            !each_held(
                head, spill, total,
                [&](std::string_view piece) { return redact_piece(&redact, piece, copy.get()); }) ||
            !redact_end(&redact, copy.get(), res)) {
            no_redacted_copy("no room for its redacted copy: ", res);
            return true;
        }
        if (!copy_has_room(*budget, copy.get(), res)) {
            budget->used -= total;
            return true;
        }
        // Read back from a file of its own: nothing to stop for.
        CopyBudget local;
        uint64_t stopped_at = UINT64_MAX;
        if (!archive_copy(w, member, copy.get(), local, res, &read_error, &stopped_at)) {
            return false;
        }
        if (res->status == FileStatus::kLeftOut) {
            return true;
        }
    } else {
        if (binary != nullptr) {
            res->redaction = "not-redacted";
            res->detail = std::string("copied as it is: ") + binary;
        }
        if (!w->begin(member, total) || !each_held(head, spill, total, [w](std::string_view piece) {
                return w->write(piece.data(), piece.size());
            })) {
            return false;  // the archive, or the spill that holds the member's rest, failed
        }
    }
    res->sha256 = w->end();
    if (res->sha256.empty()) {
        return false;
    }
    res->member = member;
    if (read_error != 0) {
        res->status = FileStatus::kUnreadable;
        res->detail = std::string("read failed: ") + std::strerror(read_error);
    } else {
        res->status = FileStatus::kCopied;
    }
    return true;
}

// Redacts span of fd into copy through stream, checking the stop between
// pieces (*stopped once it said stop). False with errno when copy could
// not be written; *short_read or *read_error tell about the file.
bool redact_span(const CopyBudget &budget, int fd, Span span, Redactor::Stream *stream, int copy,
                 bool *short_read, int *read_error, bool *stopped) {
    std::vector<char> buf(kPiece);
    for (uint64_t at = 0; at < span.len && !*short_read && *read_error == 0 && !*stopped;) {
        if (must_stop(budget)) {
            *stopped = true;
            break;
        }
        const auto want = static_cast<std::size_t>(std::min<uint64_t>(span.len - at, kPiece));
        const ssize_t n = pread(fd, buf.data(), want, static_cast<off_t>(span.off + at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *read_error = errno;
        } else if (n == 0) {
            *short_read = true;
        } else if (!redact_piece(stream, std::string_view(buf.data(), static_cast<std::size_t>(n)),
                                 copy)) {
            return false;
        } else {
            at += static_cast<uint64_t>(n);
        }
    }
    return true;
}

// A text file over max_file: its first bytes and its last ones, which a
// log's newest lines are, with one marker line between them saying how
// many were cut, in at most max_file bytes of the file (fewer when the
// time left allows fewer). Its status is "truncated".
bool copy_head_tail(ArchiveWriter *w, const std::string &member, int fd, const struct stat &st,
                    CopyBudget *budget, FileResult *res) {
    const auto whole = static_cast<uint64_t>(st.st_size);
    struct stat capped = st;
    capped.st_size = static_cast<off_t>(budget->max_file);
    if (!within_budget(capped, budget, res)) {
        res->size = whole;
        return true;
    }
    const uint64_t keep = std::min(budget->max_file, plannable(*budget));
    if (keep == 0 && budget->max_file > 0) {
        res->status = FileStatus::kSkipped;
        res->detail = "no time left for it";
        return true;
    }
    const uint64_t head = head_share(keep);
    const Span tail{whole - (keep - head), keep - head};
    char before = 0;
    const bool tail_at_line =
        pread(fd, &before, 1, static_cast<off_t>(tail.off - 1)) == 1 && before == '\n';
    const HeadTail ht =
        cut_at_lines(fd, {0, head}, {tail}, whole, tail_at_line, budget->redactor != nullptr);
    res->cut_bytes = ht.cut_bytes;
    const int64_t start = now_ms();
    bool short_read = false;
    int read_error = 0;
    bool stopped = false;
    uint64_t stopped_at = UINT64_MAX;
    uint64_t copy_stopped_at = UINT64_MAX;
    if (budget->redactor != nullptr) {
        res->redaction = "redacted";
        Fd copy = unnamed_file(budget->scratch_dir);
        Redactor::Stream redact(*budget->redactor);
        bool ok = copy.valid() && redact_span(*budget, fd, ht.head, &redact, copy.get(),
                                              &short_read, &read_error, &stopped);
        ok = ok && redact_piece(&redact, ht.marker, copy.get());
        for (const Span &s : ht.tail) {
            ok = ok && redact_span(*budget, fd, s, &redact, copy.get(), &short_read, &read_error,
                                   &stopped);
        }
        if (!ok || !redact_end(&redact, copy.get(), res)) {
            no_redacted_copy("no room for its redacted copy: ", res);
            return true;
        }
        const CopyBudget unstopped;
        if (!archive_copy(w, member, copy.get(), stopped ? unstopped : *budget, res, &read_error,
                          &copy_stopped_at)) {
            return false;
        }
        if (res->status == FileStatus::kLeftOut) {
            return true;
        }
    } else {
        res->size = ht.kept();
        // A failed seek is a read error: the rest of the member is zero bytes.
        const auto copy_span = [&](Span span) {
            if (lseek(fd, static_cast<off_t>(span.off), SEEK_SET) < 0 && read_error == 0) {
                read_error = errno;
            }
            return stream(w, fd, span.len, *budget, &short_read, &read_error, &stopped_at);
        };
        bool ok = w->begin(member, res->size) && copy_span(ht.head) &&
                  w->write(ht.marker.data(), ht.marker.size());
        for (const Span &s : ht.tail) {
            ok = ok && copy_span(s);
        }
        if (!ok) {
            return false;  // the archive failed
        }
        stopped = stopped_at != UINT64_MAX;
    }
    res->sha256 = w->end();
    if (res->sha256.empty()) {
        return false;
    }
    res->member = member;
    if (!stopped && copy_stopped_at == UINT64_MAX && keep >= kTimedCopyMin) {
        budget->timed_bytes += keep;
        budget->timed_ms += now_ms() - start;
    }
    const std::string kept = "the first " + std::to_string(ht.head.len) + " and the last " +
                             std::to_string(whole - ht.head.len - ht.cut_bytes) + " of " +
                             std::to_string(whole) + " bytes, " + std::to_string(ht.cut_bytes) +
                             " cut between them";
    if (stopped || copy_stopped_at != UINT64_MAX) {
        res->status = FileStatus::kCut;
        res->detail = kept + "; the run was stopped while it was copied";
    } else if (keep < budget->max_file) {
        res->status = FileStatus::kCut;
        res->detail = kept + ": no time left for more";
    } else if (read_error != 0) {
        res->status = FileStatus::kUnreadable;
        res->detail = std::string("read failed: ") + std::strerror(read_error);
    } else if (short_read) {
        res->status = FileStatus::kChanged;
        res->detail = "it shrank while it was read";
    } else {
        res->status = FileStatus::kTruncated;
        res->detail = kept + ": larger than --max-file";
    }
    return true;
}

}  // namespace

bool copy_file(ArchiveWriter *w, const std::string &member, CopyBudget *budget, FileResult *res) {
    struct stat st {};
    Fd fd;
    for (const Reader &r : res->readers) {
        if ((fd = open_regular(r, res->path, *budget, res, &st)).valid()) {
            res->detail.clear();
            break;
        }
        if (res->status == FileStatus::kSkipped) {
            return true;  // stopped while a reader opened it
        }
    }
    if (!fd.valid()) {
        return true;
    }
    if (is_pseudo(fd.get(), st)) {
        return copy_pseudo(w, member, fd.get(), budget, res);
    }
    if (static_cast<uint64_t>(st.st_size) > budget->max_file &&
        not_text(fd.get(), static_cast<uint64_t>(st.st_size)) == nullptr) {
        return copy_head_tail(w, member, fd.get(), st, budget, res);
    }
    if (!within_budget(st, budget, res)) {
        return true;
    }
    const uint64_t whole = res->size;
    const char *binary = budget->redactor != nullptr ? not_text(fd.get(), whole) : nullptr;
    if (binary != nullptr && budget->no_binary) {
        budget->used -= whole;
        res->status = FileStatus::kLeftOut;
        res->detail = std::string("not text (") + binary + "), left out by --no-binary";
        return true;
    }
    // A member that cannot be written before the deadline is planned
    // shorter: it is cut, not the run overrun.
    const uint64_t planned = std::min(whole, plannable(*budget));
    if (planned == 0 && whole > 0) {
        res->status = FileStatus::kSkipped;
        res->detail = "no time left for it";
        return true;
    }
    if (!has_room(*budget, planned, res)) {
        budget->used -= whole;
        return true;
    }
    res->size = planned;
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const int64_t start = now_ms();
    bool short_read = false;
    int read_error = 0;
    uint64_t stopped_at = UINT64_MAX;       // of the file's bytes, when a stop ended the read
    uint64_t copy_stopped_at = UINT64_MAX;  // of the redacted copy's, when it ended its archiving
    if (budget->redactor != nullptr && binary == nullptr) {
        res->redaction = "redacted";
        Fd copy = unnamed_file(budget->scratch_dir);
        if (!copy.valid() || !redact_into(*budget, fd.get(), planned, copy.get(), res, &short_read,
                                          &read_error, &stopped_at)) {
            no_redacted_copy("no room for its redacted copy: ", res);
            return true;
        }
        if (!copy_has_room(*budget, copy.get(), res)) {
            budget->used -= whole;
            return true;
        }
        // Once the reading was stopped, what was redacted goes in whole (it
        // is no more than was read in time); else a stop still cuts it.
        const CopyBudget unstopped;
        const CopyBudget &archiving = stopped_at != UINT64_MAX ? unstopped : *budget;
        if (!archive_copy(w, member, copy.get(), archiving, res, &read_error, &copy_stopped_at)) {
            return false;
        }
        if (res->status == FileStatus::kLeftOut) {
            return true;
        }
    } else {
        if (binary != nullptr) {
            res->redaction = "not-redacted";
            res->detail = std::string("copied as it is: ") + binary;
        }
        if (!w->begin(member, planned) ||
            !stream(w, fd.get(), planned, *budget, &short_read, &read_error, &stopped_at)) {
            return false;
        }
    }
    res->sha256 = w->end();
    if (res->sha256.empty()) {
        return false;
    }
    res->member = member;
    if (stopped_at == UINT64_MAX && copy_stopped_at == UINT64_MAX && planned >= kTimedCopyMin) {
        // The speed of a whole copy (redaction included) sizes later members.
        budget->timed_bytes += planned;
        budget->timed_ms += now_ms() - start;
    }
    struct stat after {};
    if (copy_stopped_at != UINT64_MAX) {
        res->status = FileStatus::kCut;
        res->detail = "the first " + std::to_string(copy_stopped_at) + " of " +
                      std::to_string(res->size) +
                      " bytes of its redacted copy (the rest of the member is zero bytes): the "
                      "run was stopped";
    } else if (stopped_at != UINT64_MAX || planned < whole) {
        const uint64_t kept = std::min(stopped_at, planned);
        const bool padded = kept < planned && res->redaction != "redacted";
        res->status = FileStatus::kCut;
        res->detail =
            "the first " + std::to_string(kept) + " of " + std::to_string(whole) + " bytes" +
            (padded ? " (the rest of the member is zero bytes)" : "") +
            (stopped_at != UINT64_MAX ? ": the run was stopped" : ": no time left for the rest");
    } else if (read_error != 0) {
        res->status = FileStatus::kUnreadable;
        res->detail = std::string("read failed: ") + std::strerror(read_error);
    } else if (short_read || fstat(fd.get(), &after) != 0 || !same_state(st, after)) {
        res->status = FileStatus::kChanged;
        res->detail = "size or modification time moved while it was read";
    } else {
        res->status = FileStatus::kCopied;
    }
    return true;
}

}  // namespace tech_bundle
