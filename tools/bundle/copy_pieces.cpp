#include "copy_pieces.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tech_bundle {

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

// An unnamed file in dir: a redacted copy, or what a pseudo-file holds
// beyond its first piece.
Fd unnamed_file(const std::string &dir) {
    return unnamed_file(dir, "copy");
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
// known; res->size becomes that size. A stop signal is still checked
// between pieces (*copy_stopped_at: where), the deadline is not: the copy
// holds what was read and redacted in time, planned to be written by then,
// and a deadline met while it is archived would leave a member of zero
// bytes. False when the archive failed; "left-out" when the copy cannot be
// read back.
bool archive_copy(ArchiveWriter *w, const std::string &member, int copy, const CopyBudget &stopping,
                  FileResult *res, int *read_error, uint64_t *copy_stopped_at) {
    CopyBudget budget = stopping;
    budget.deadline_ms = INT64_MAX;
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

}  // namespace tech_bundle
