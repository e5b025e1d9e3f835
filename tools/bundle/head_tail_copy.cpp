#include "copy_pieces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "head_tail.h"

namespace tech_bundle {

namespace {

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

// How the copy of a head and tail went, for its status.
struct HeadTailEnd {
    bool short_read = false;
    int read_error = 0;
    bool stopped = false;
    uint64_t copy_stopped_at = UINT64_MAX;
};

// Writes the kept spans redacted, through an unnamed copy whose size is
// known before the member begins.
Wrote write_redacted_spans(ArchiveWriter *w, const std::string &member, int fd, const HeadTail &ht,
                           const CopyBudget &budget, FileResult *res, HeadTailEnd *e) {
    res->redaction = "redacted";
    Fd copy = unnamed_file(budget.scratch_dir);
    Redactor::Stream redact(*budget.redactor);
    bool ok = copy.valid() && redact_span(budget, fd, ht.head, &redact, copy.get(), &e->short_read,
                                          &e->read_error, &e->stopped);
    ok = ok && redact_piece(&redact, ht.marker, copy.get());
    for (const Span &s : ht.tail) {
        ok = ok && redact_span(budget, fd, s, &redact, copy.get(), &e->short_read, &e->read_error,
                               &e->stopped);
    }
    if (!ok || !redact_end(&redact, copy.get(), res)) {
        no_redacted_copy("no room for its redacted copy: ", res);
        return Wrote::kLeftOut;
    }
    const CopyBudget unstopped;
    if (!archive_copy(w, member, copy.get(), e->stopped ? unstopped : budget, res, &e->read_error,
                      &e->copy_stopped_at)) {
        return Wrote::kArchiveFailed;
    }
    return res->status == FileStatus::kLeftOut ? Wrote::kLeftOut : Wrote::kMember;
}

// Writes the kept spans as they are, with the marker line between them.
// False when the archive failed.
bool write_spans(ArchiveWriter *w, const std::string &member, int fd, const HeadTail &ht,
                 const CopyBudget &budget, FileResult *res, HeadTailEnd *e) {
    res->size = ht.kept();
    uint64_t stopped_at = UINT64_MAX;
    // A failed seek is a read error: the rest of the member is zero bytes.
    const auto copy_span = [&](Span span) {
        if (lseek(fd, static_cast<off_t>(span.off), SEEK_SET) < 0 && e->read_error == 0) {
            e->read_error = errno;
        }
        return stream(w, fd, span.len, budget, &e->short_read, &e->read_error, &stopped_at);
    };
    bool ok = w->begin(member, res->size) && copy_span(ht.head) &&
              w->write(ht.marker.data(), ht.marker.size());
    for (const Span &s : ht.tail) {
        ok = ok && copy_span(s);
    }
    e->stopped = stopped_at != UINT64_MAX;
    return ok;
}

// The status of a head and tail once its member is written.
void judge_head_tail(const HeadTail &ht, uint64_t whole, uint64_t keep, uint64_t max_file,
                     const HeadTailEnd &e, FileResult *res) {
    const std::string kept = "the first " + std::to_string(ht.head.len) + " and the last " +
                             std::to_string(whole - ht.head.len - ht.cut_bytes) + " of " +
                             std::to_string(whole) + " bytes, " + std::to_string(ht.cut_bytes) +
                             " cut between them";
    if (e.stopped || e.copy_stopped_at != UINT64_MAX) {
        res->status = FileStatus::kCut;
        res->detail = kept + "; the run was stopped while it was copied";
    } else if (keep < max_file) {
        res->status = FileStatus::kCut;
        res->detail = kept + ": no time left for more";
    } else if (e.read_error != 0) {
        res->status = FileStatus::kUnreadable;
        res->detail = std::string("read failed: ") + std::strerror(e.read_error);
    } else if (e.short_read) {
        res->status = FileStatus::kChanged;
        res->detail = "it shrank while it was read";
    } else {
        res->status = FileStatus::kTruncated;
        res->detail = kept + ": larger than --max-file";
    }
}

}  // namespace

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
    HeadTailEnd e;
    if (budget->redactor != nullptr) {
        const Wrote wrote = write_redacted_spans(w, member, fd, ht, *budget, res, &e);
        if (wrote != Wrote::kMember) {
            return wrote == Wrote::kLeftOut;
        }
    } else if (!write_spans(w, member, fd, ht, *budget, res, &e)) {
        return false;  // the archive failed
    }
    res->sha256 = w->end();
    if (res->sha256.empty()) {
        return false;
    }
    res->member = member;
    if (!e.stopped && e.copy_stopped_at == UINT64_MAX && keep >= kTimedCopyMin) {
        budget->timed_bytes += keep;
        budget->timed_ms += now_ms() - start;
    }
    judge_head_tail(ht, whole, keep, budget->max_file, e, res);
    return true;
}

}  // namespace tech_bundle
