// What the collector holds, read back from the files it keeps in the
// working directory, and what still waits in the library's spool files for
// the collector's next drain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace techsh {

// Read line by line to its end, whatever its size; a text registered by
// several senders is listed once.
struct CollectorStore {
    bool present = false;                 // the store file exists
    std::string path;                     // where it is (empty: no working directory)
    std::vector<std::string> commands;    // registered commands, without their line feed
    std::vector<std::string> dump_files;  // registered dump-file paths
    std::size_t unknown_lines = 0;        // lines not in the store's format, left out
};

CollectorStore read_collector_store();

// Number of entries (lines) in the command and dump spools.
struct SpoolCounts {
    std::size_t commands = 0;
    std::size_t dump_files = 0;
};

SpoolCounts read_spool_counts();

// A registered text as it may go to a terminal: control bytes (C0, DEL,
// C1) and bytes that are not valid UTF-8 shown as \n, \r, \t or \xHH, so
// that no registration can move the cursor, ring the bell, start an escape
// sequence or forge a line of the session. Everything else is kept.
std::string printable(std::string_view text);

}  // namespace techsh
