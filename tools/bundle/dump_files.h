// Copies dump files and the library's working files into the archive,
// streamed in fixed pieces, never through a link and never hanging on a
// FIFO or device.
#pragma once

#include <cstdint>
#include <string>

#include "archive_writer.h"

namespace tech_bundle {

struct FileResult {
    std::string path;
    std::string status =
        "skipped";      // copied missing unreadable not-regular too-large changed skipped cut
    uint64_t size = 0;  // bytes in the member (or the file's size when left out)
    std::string sha256;
    std::string member;  // "" when not in the bundle
    std::string detail;  // the system's reason, when there is one
};

struct CopyBudget {
    uint64_t max_file = 1ull << 30;
    uint64_t max_total = 0;  // 0: none
    uint64_t used = 0;
    bool total_reached = false;
    // Asked between pieces of a copy: true stops it at once (a signal).
    bool (*stop)() = nullptr;
    // Monotonic ms: no piece is read after it, and a member is sized so that
    // it can be written by then at the speed measured so far.
    int64_t deadline_ms = INT64_MAX;
    uint64_t timed_bytes = 0;  // the speed measured so far: bytes in timed_ms
    int64_t timed_ms = 0;
    std::string temp_dir = "/tmp";  // where a large pseudo-file waits to be archived
};

// Copies path as member. Returns false only when the archive itself failed
// (the bundle cannot be finished); a problem with the file is its status.
// A copy that the stop or the deadline ends midway is "cut": the member
// keeps its declared size, the rest of it zero bytes. A pseudo-file (proc,
// sysfs, or a size of 0) is read to its end, up to max_file.
bool copy_file(ArchiveWriter *w, const std::string &member, CopyBudget *budget, FileResult *res);

}  // namespace tech_bundle
