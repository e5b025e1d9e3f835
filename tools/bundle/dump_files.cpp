#include "dump_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "copy_pieces.h"
#include "file_open.h"
#include "signals.h"

namespace tech_bundle {

bool must_stop(const CopyBudget &b) {
    return (b.stoppable && stop_requested()) || now_ms() >= b.deadline_ms;
}

namespace {

// How a whole copy went, for its status.
struct CopyEnd {
    bool short_read = false;
    int read_error = 0;
    uint64_t stopped_at = UINT64_MAX;       // of the file's bytes, when a stop ended the read
    uint64_t copy_stopped_at = UINT64_MAX;  // of the redacted copy's, when it ended its archiving
};

// Writes the first planned bytes of fd redacted: through an unnamed copy
// whose size is known before the member begins.
Wrote write_redacted(ArchiveWriter *w, const std::string &member, int fd, uint64_t whole,
                     uint64_t planned, CopyBudget *budget, FileResult *res, CopyEnd *e) {
    res->redaction = "redacted";
    Fd copy = unnamed_file(budget->scratch_dir);
    if (!copy.valid() || !redact_into(*budget, fd, planned, copy.get(), res, &e->short_read,
                                      &e->read_error, &e->stopped_at)) {
        no_redacted_copy("no room for its redacted copy: ", res);
        return Wrote::kLeftOut;
    }
    if (!copy_has_room(*budget, copy.get(), res)) {
        budget->used -= whole;
        return Wrote::kLeftOut;
    }
    // Once the reading was stopped, what was redacted goes in whole (it
    // is no more than was read in time); else a stop still cuts it.
    const CopyBudget unstopped;
    const CopyBudget &archiving = e->stopped_at != UINT64_MAX ? unstopped : *budget;
    if (!archive_copy(w, member, copy.get(), archiving, res, &e->read_error, &e->copy_stopped_at)) {
        return Wrote::kArchiveFailed;
    }
    return res->status == FileStatus::kLeftOut ? Wrote::kLeftOut : Wrote::kMember;
}

// Writes the first planned bytes of fd as they are, saying why when they
// are not text. False when the archive failed.
bool write_plain(ArchiveWriter *w, const std::string &member, int fd, uint64_t planned,
                 const char *binary, const CopyBudget &budget, FileResult *res, CopyEnd *e) {
    if (binary != nullptr) {
        res->redaction = "not-redacted";
        res->detail = std::string("copied as it is: ") + binary;
    }
    return w->begin(member, planned) &&
           stream(w, fd, planned, budget, &e->short_read, &e->read_error, &e->stopped_at);
}

// The status of a whole copy once its member is written.
void judge_whole(int fd, const struct stat &st, uint64_t whole, uint64_t planned, const CopyEnd &e,
                 FileResult *res) {
    struct stat after {};
    if (e.copy_stopped_at != UINT64_MAX) {
        res->status = FileStatus::kCut;
        res->detail = "the first " + std::to_string(e.copy_stopped_at) + " of " +
                      std::to_string(res->size) +
                      " bytes of its redacted copy (the rest of the member is zero bytes): the "
                      "run was stopped";
    } else if (e.stopped_at != UINT64_MAX || planned < whole) {
        const uint64_t kept = std::min(e.stopped_at, planned);
        const bool padded = kept < planned && res->redaction != "redacted";
        res->status = FileStatus::kCut;
        res->detail =
            "the first " + std::to_string(kept) + " of " + std::to_string(whole) + " bytes" +
            (padded ? " (the rest of the member is zero bytes)" : "") +
            (e.stopped_at != UINT64_MAX ? ": the run was stopped" : ": no time left for the rest");
    } else if (e.read_error != 0) {
        res->status = FileStatus::kUnreadable;
        res->detail = std::string("read failed: ") + std::strerror(e.read_error);
    } else if (e.short_read || fstat(fd, &after) != 0 || !same_state(st, after)) {
        res->status = FileStatus::kChanged;
        res->detail = "size or modification time moved while it was read";
    } else {
        res->status = FileStatus::kCopied;
    }
}

// Copies a file whose size is known and within --max-file: whole, or its
// start when the time left allows no more.
bool copy_whole(ArchiveWriter *w, const std::string &member, int fd, const struct stat &st,
                CopyBudget *budget, FileResult *res) {
    const uint64_t whole = res->size;
    const char *binary = budget->redactor != nullptr ? not_text(fd, whole) : nullptr;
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
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const int64_t start = now_ms();
    CopyEnd e;
    if (budget->redactor != nullptr && binary == nullptr) {
        const Wrote wrote = write_redacted(w, member, fd, whole, planned, budget, res, &e);
        if (wrote != Wrote::kMember) {
            return wrote == Wrote::kLeftOut;
        }
    } else if (!write_plain(w, member, fd, planned, binary, *budget, res, &e)) {
        return false;
    }
    res->sha256 = w->end();
    if (res->sha256.empty()) {
        return false;
    }
    res->member = member;
    if (e.stopped_at == UINT64_MAX && e.copy_stopped_at == UINT64_MAX && planned >= kTimedCopyMin) {
        // The speed of a whole copy (redaction included) sizes later members.
        budget->timed_bytes += planned;
        budget->timed_ms += now_ms() - start;
    }
    judge_whole(fd, st, whole, planned, e, res);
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
    return copy_whole(w, member, fd.get(), st, budget, res);
}

}  // namespace tech_bundle
