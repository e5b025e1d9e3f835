#include "dump_files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util.h"

namespace tech_bundle {

namespace {

constexpr std::size_t kPiece = 256 * 1024;
// The speed assumed before any has been measured: slow, so that the first
// large file under a near deadline is cut rather than overrunning it.
constexpr uint64_t kAssumedBytesPerMs = 16 * 1024;
// Only this share of the time left is planned for one member.
constexpr int kPlanPercent = 75;

int64_t elapsed_since(int64_t start) {
    return now_ms() - start;
}

bool must_stop(const CopyBudget &b) {
    return (b.stop != nullptr && b.stop()) || now_ms() >= b.deadline_ms;
}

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

// Looks at the path without opening it, then opens it without following a
// link and without blocking (a FIFO or device is refused before any read),
// and checks that what was opened is the regular file that was looked at.
Fd open_regular(const std::string &path, FileResult *res, struct stat *st) {
    struct stat before {};
    if (lstat(path.c_str(), &before) != 0) {
        res->status = (errno == ENOENT || errno == ENOTDIR) ? "missing" : "unreadable";
        res->detail = std::strerror(errno);
        return Fd();
    }
    if (!S_ISREG(before.st_mode)) {
        res->status = "not-regular";
        res->detail = S_ISLNK(before.st_mode)    ? "symbolic link"
                      : S_ISDIR(before.st_mode)  ? "directory"
                      : S_ISFIFO(before.st_mode) ? "FIFO"
                                                 : "not a regular file";
        return Fd();
    }
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        res->status = errno == ENOENT ? "missing" : errno == ELOOP ? "not-regular" : "unreadable";
        res->detail = std::strerror(errno);
        return fd;
    }
    if (fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode) || st->st_ino != before.st_ino ||
        st->st_dev != before.st_dev) {
        res->status = "not-regular";
        res->detail = "replaced while opened";
        fd.reset();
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
// shrank is padded with zero bytes, one that grew is cut at size. The stop
// is checked between pieces; once it says stop, no more is read and the
// rest is zero bytes (*stopped_at is where). False when the archive failed;
// *short_read or *read_error tell about the file.
bool stream(ArchiveWriter *w, int fd, uint64_t size, CopyBudget *budget, bool *short_read,
            int *read_error, uint64_t *stopped_at) {
    std::vector<char> buf(kPiece);
    uint64_t left = size;
    const int64_t start = now_ms();
    while (left > 0) {
        const std::size_t want = left < kPiece ? static_cast<std::size_t>(left) : kPiece;
        ssize_t n = 0;
        if (*stopped_at == UINT64_MAX && must_stop(*budget)) {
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
    if (*stopped_at == UINT64_MAX) {
        budget->timed_bytes += size;
        budget->timed_ms += elapsed_since(start);
    }
    return true;
}

// An unnamed file in dir for what a pseudo-file holds beyond the first
// piece; created exclusively (mode 0600) and unlinked where the file system
// has no O_TMPFILE.
Fd unnamed_file(const std::string &dir) {
    Fd fd(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return fd;
    }
    std::string name = dir + "/.tech-bundle-pseudo-XXXXXX";
    fd.reset(mkostemp(name.data(), O_CLOEXEC));
    if (fd.valid()) {
        unlink(name.c_str());
    }
    return fd;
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
                *spill = unnamed_file(budget.temp_dir);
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

bool copy_pseudo(ArchiveWriter *w, const std::string &member, int fd, CopyBudget *budget,
                 FileResult *res) {
    std::string head;
    Fd spill;
    uint64_t total = 0;
    int read_error = 0;
    bool stopped = false;
    if (!read_pseudo(fd, *budget, &head, &spill, &total, &read_error, &stopped)) {
        res->status = stopped ? "skipped" : "unreadable";
        res->detail = stopped ? "the run was stopped"
                              : std::string("read failed: ") + std::strerror(read_error);
        return true;
    }
    struct stat st {};
    st.st_size = static_cast<off_t>(total);
    if (!within_budget(st, budget, res)) {
        return true;
    }
    if (!w->begin(member, total) || !w->write(head.data(), head.size())) {
        return false;
    }
    std::vector<char> buf(kPiece);
    for (uint64_t at = 0; at < total - head.size();) {
        const ssize_t n = pread(spill.get(), buf.data(), buf.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;  // the temporary file lost what was written: the member cannot end
        }
        if (!w->write(buf.data(), static_cast<std::size_t>(n))) {
            return false;
        }
        at += static_cast<uint64_t>(n);
    }
    res->sha256 = w->end();
    if (res->sha256.empty()) {
        return false;
    }
    res->member = member;
    res->status = "copied";
    return true;
}

}  // namespace

bool copy_file(ArchiveWriter *w, const std::string &member, CopyBudget *budget, FileResult *res) {
    struct stat st {};
    Fd fd = open_regular(res->path, res, &st);
    if (!fd.valid()) {
        return true;
    }
    if (is_pseudo(fd.get(), st)) {
        return copy_pseudo(w, member, fd.get(), budget, res);
    }
    if (!within_budget(st, budget, res)) {
        return true;
    }
    // A member that cannot be written before the deadline is planned
    // shorter: it is cut, not the run overrun.
    const uint64_t whole = res->size;
    res->size = std::min(whole, plannable(*budget));
    if (res->size == 0 && whole > 0) {
        res->size = whole;
        res->status = "skipped";
        res->detail = "no time left for it";
        return true;
    }
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (!w->begin(member, res->size)) {
        return false;
    }
    bool short_read = false;
    int read_error = 0;
    uint64_t stopped_at = UINT64_MAX;
    if (!stream(w, fd.get(), res->size, budget, &short_read, &read_error, &stopped_at)) {
        return false;
    }
    res->sha256 = w->end();
    if (res->sha256.empty()) {
        return false;
    }
    res->member = member;
    struct stat after {};
    if (stopped_at != UINT64_MAX || res->size < whole) {
        const uint64_t kept = std::min(stopped_at, res->size);
        res->status = "cut";
        res->detail =
            "the first " + std::to_string(kept) + " of " + std::to_string(whole) + " bytes" +
            (kept < res->size ? " (the rest of the member is zero bytes)" : "") +
            (stopped_at != UINT64_MAX ? ": the run was stopped" : ": no time left for the rest");
    } else if (read_error != 0) {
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
