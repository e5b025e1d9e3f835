#include "dump_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util.h"

namespace tech_bundle {

namespace {

constexpr std::size_t kPiece = 256 * 1024;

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
    Fd fd = open_regular(res->path, res, &st);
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
