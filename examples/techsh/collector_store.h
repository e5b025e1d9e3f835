// What the collector holds, read back from the files it keeps in the
// working directory, and what still waits in the library's spool files for
// the collector's next drain.
#pragma once

#include <string>
#include <vector>

namespace techsh {

struct CollectorStore {
    bool present = false;                 // the store file exists
    std::string path;                     // where it is (empty: no working directory)
    std::vector<std::string> commands;    // registered commands, without their line feed
    std::vector<std::string> dump_files;  // registered dump-file paths
};

CollectorStore read_collector_store();

// Number of entries (lines) in the command and dump spools.
struct SpoolCounts {
    std::size_t commands = 0;
    std::size_t dump_files = 0;
};

SpoolCounts read_spool_counts();

}  // namespace techsh
