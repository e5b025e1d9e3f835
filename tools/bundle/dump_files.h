// Copies dump files and the library's working files into the archive,
// streamed in fixed pieces, never through a link and never hanging on a
// FIFO or device, and only as someone who may read them: a file registered
// by an ordinary user is opened by a child that has taken that user's
// identity, so that the kernel's own rules decide.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "redact.h"
#include "status.h"

namespace tech_bundle {

// Who opens a file: this program itself, or a child with the user's ids.
struct Reader {
    bool as_self = true;
    uint32_t uid = 0;
    uint32_t gid = 0;
};

struct FileResult {
    std::string path;
    // One of the library's working files, opened by the working files'
    // rules (one link); otherwise a dump file, opened by a reader.
    bool working = false;
    FileStatus status = FileStatus::kSkipped;
    uint64_t size = 0;       // bytes in the member (or the file's size when left out)
    uint64_t cut_bytes = 0;  // of a text over max_file: left out between head and tail
    std::string sha256;
    std::string member;                     // "" when not in the bundle
    std::string detail;                     // the system's reason, when there is one
    std::vector<std::string> senders;       // "uid:gid" or "unknown", for the manifest
    std::vector<Reader> readers{Reader{}};  // tried in order; none: untrusted
    // "redacted" (line by line), "not-redacted" (not text: copied as it
    // is), or "" when redaction is off or nothing was copied.
    std::string redaction;
    uint64_t redactions = 0;
    RuleCounts redaction_rules;
};

struct CopyBudget {
    uint64_t max_file = 1ull << 30;
    uint64_t max_total = 0;  // 0: none
    uint64_t used = 0;
    bool total_reached = false;
    // Files are redacted line by line with this, when set; a redacted copy
    // waits in an unnamed file in scratch_dir until its size is known, as
    // does a large pseudo-file until it has been read to its end.
    const Redactor *redactor = nullptr;
    std::string scratch_dir = ".";
    bool no_binary = false;  // leave out what cannot be redacted ("left-out")
    // A stop signal ends the copy between pieces. Off in a budget for what
    // must go in whole: the working files, a redacted copy already read.
    bool stoppable = false;
    // Monotonic ms: no piece is read after it, and a member is sized so that
    // it can be written by then at the speed measured so far.
    int64_t deadline_ms = INT64_MAX;
    uint64_t timed_bytes = 0;  // the speed measured so far: bytes in timed_ms
    int64_t timed_ms = 0;
    // Asked once a member's size is known, before it begins, and before a
    // redacted copy of that size is made in scratch_dir: false (with *why)
    // leaves the file out as "no-space". Unset: everything fits.
    std::function<bool(uint64_t size, std::string *why)> fits;
};

// A stop signal arrived (for a stoppable budget) or the files' deadline
// passed: no more of them is read. Asked before each file and between pieces of one.
bool must_stop(const CopyBudget &b);

// Copies path as member, opened by the first of res->readers that can.
// Returns false only when the archive itself failed (the bundle cannot be
// finished); a problem with the file is its status: "untrusted" when no
// reader may read it. A copy that the stop or the deadline ends midway is
// "cut": the member keeps its declared size, the rest of it zero bytes. A
// pseudo-file (proc, sysfs, or a size of 0) is read to its end, up to
// max_file. A file whose member or redacted copy finds no room in the
// output folder is "no-space".
bool copy_file(ArchiveWriter *w, const std::string &member, CopyBudget *budget, FileResult *res);

}  // namespace tech_bundle
