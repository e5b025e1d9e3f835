#include "copy_pieces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tech_bundle {

namespace {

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

// Writes what a pseudo-file held redacted, through an unnamed copy whose
// size is known before the member begins.
Wrote write_redacted_held(ArchiveWriter *w, const std::string &member, const std::string &head,
                          const Fd &spill, uint64_t total, CopyBudget *budget, FileResult *res,
                          int *read_error) {
    res->redaction = "redacted";
    Fd copy = unnamed_file(budget->scratch_dir);
    Redactor::Stream redact(*budget->redactor);
    if (!copy.valid() ||
        !each_held(
            head, spill, total,
            [&](std::string_view piece) { return redact_piece(&redact, piece, copy.get()); }) ||
        !redact_end(&redact, copy.get(), res)) {
        no_redacted_copy("no room for its redacted copy: ", res);
        return Wrote::kLeftOut;
    }
    if (!copy_has_room(*budget, copy.get(), res)) {
        budget->used -= total;
        return Wrote::kLeftOut;
    }
    // Read back from a file of its own: nothing to stop for.
    CopyBudget local;
    uint64_t stopped_at = UINT64_MAX;
    if (!archive_copy(w, member, copy.get(), local, res, read_error, &stopped_at)) {
        return Wrote::kArchiveFailed;
    }
    return res->status == FileStatus::kLeftOut ? Wrote::kLeftOut : Wrote::kMember;
}

// Writes what a pseudo-file held as it is, saying why when it is not text.
// False when the archive, or the spill that holds the member's rest, failed.
bool write_held(ArchiveWriter *w, const std::string &member, const std::string &head,
                const Fd &spill, uint64_t total, const char *binary, FileResult *res) {
    if (binary != nullptr) {
        res->redaction = "not-redacted";
        res->detail = std::string("copied as it is: ") + binary;
    }
    return w->begin(member, total) && each_held(head, spill, total, [w](std::string_view piece) {
               return w->write(piece.data(), piece.size());
           });
}

// A pseudo-file of total bytes counted against the budget and the room;
// false (its status says why) when it is not copied.
bool admitted(uint64_t total, CopyBudget *budget, FileResult *res) {
    struct stat st {};
    st.st_size = static_cast<off_t>(total);
    if (!within_budget(st, budget, res)) {
        return false;
    }
    if (!has_room(*budget, total, res)) {
        budget->used -= total;
        return false;
    }
    return true;
}

}  // namespace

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
    if (!admitted(total, budget, res)) {
        return true;
    }
    if (budget->redactor != nullptr && binary == nullptr) {
        const Wrote wrote =
            write_redacted_held(w, member, head, spill, total, budget, res, &read_error);
        if (wrote != Wrote::kMember) {
            return wrote == Wrote::kLeftOut;
        }
    } else if (!write_held(w, member, head, spill, total, binary, res)) {
        return false;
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

}  // namespace tech_bundle
