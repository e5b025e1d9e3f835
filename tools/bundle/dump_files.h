// Copies dump files and the library's working files into the archive,
// streamed in fixed pieces, never through a link and never hanging on a
// FIFO or device, and only as someone who may read them: a file registered
// by an ordinary user is opened by a child that has taken that user's
// identity, so that the kernel's own rules decide.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "redact.h"

namespace tech_bundle {

// Who opens a file: this program itself, or a child with the user's ids.
struct Reader {
    bool as_self = true;
    uint32_t uid = 0;
    uint32_t gid = 0;
};

struct FileResult {
    std::string path;
    std::string status = "skipped";  // copied missing unreadable not-regular too-large
                                     // changed skipped untrusted left-out
    uint64_t size = 0;               // bytes in the member (or the file's size when left out)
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
    // waits in an unnamed file in scratch_dir until its size is known.
    const Redactor *redactor = nullptr;
    std::string scratch_dir = ".";
    bool no_binary = false;  // leave out what cannot be redacted ("left-out")
};

// Copies path as member, opened by the first of res->readers that can.
// Returns false only when the archive itself failed (the bundle cannot be
// finished); a problem with the file is its status: "untrusted" when no
// reader may read it.
bool copy_file(ArchiveWriter *w, const std::string &member, CopyBudget *budget, FileResult *res);

}  // namespace tech_bundle
