// What daemons registered: the collector's store and both spools, read
// under the spools' locks and never changed. This is the one place that
// reads the store and the spools; their formats come from the shared
// store-line module.
#pragma once

#include <string>
#include <vector>

namespace tech_bundle {

struct Registrations {
    std::vector<std::string> commands;    // without their final line feed
    std::vector<std::string> dump_files;  // paths as registered
    std::vector<std::string> problems;    // sources that could not be read
};

// Working path of a "/mng/tech_support/..." name, through the library.
std::string working_path(const char *name);

// Chooses the temporary root and sets TMPDIR to it, for the library and
// the runner alike: given (--root) when not empty, else TMPDIR as set,
// else the service's root when it holds a working directory, else /tmp.
// Returns the root as a path ("/" for an empty TMPDIR).
std::string select_root(const std::string &given);

// Reads the store, then the command spool and the dump spool, keeping the
// first of equal registrations. A spool whose lock stays busy for
// lock_wait_ms is left out and named in problems.
Registrations read_registrations(int lock_wait_ms);

}  // namespace tech_bundle
