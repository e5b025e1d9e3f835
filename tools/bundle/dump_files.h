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
        "skipped";      // copied missing unreadable not-regular too-large changed skipped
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
};

// Copies path as member. Returns false only when the archive itself failed
// (the bundle cannot be finished); a problem with the file is its status.
bool copy_file(ArchiveWriter *w, const std::string &member, CopyBudget *budget, FileResult *res);

}  // namespace tech_bundle
