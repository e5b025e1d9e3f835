// What daemons registered: the collector's store and both spools, read
// under the spools' locks and never changed. This is the one place that
// reads the store and the spools; their formats come from the shared
// store-line module. Before anything is read, the working directory is
// checked: a symbolic link in its place is never followed, and whether
// its registrations of unknown sender can be believed depends on who owns
// it and who may write it.
#pragma once

#include <string>
#include <vector>

#include "format/store_line.h"

namespace tech_bundle {

using tech_cli::format::Sender;

// A registration's text and everyone who registered it, in the order first
// seen, each once; an unknown sender (a spool entry, an older store line,
// a line of a store that cannot be believed) is Sender{}.
struct Registration {
    std::string value;
    std::vector<Sender> senders;
};

// The working directory as found: the temporary root (see select_root)
// followed by "/mng/tech_support", as the library forms it.
struct WorkingDir {
    std::string path;
    bool readable = false;  // both folders are real directories and open
    bool trusted = false;   // owned by root or us, not writable by group or others
    std::string reason;     // why it is not trusted, naming the folder and its owner
};

struct Registrations {
    WorkingDir dir;
    std::vector<Registration> commands;    // without their final line feed
    std::vector<Registration> dump_files;  // paths as registered
    std::vector<std::string> problems;     // sources that could not be read
};

// Working path of a "/mng/tech_support/..." name, "" when the temporary
// root is too long. Creates nothing.
std::string working_path(const char *name);

// Chooses the temporary root, which the working paths and the checks below
// use from then on, and sets TMPDIR to it for the runner: given (--root)
// when not empty, else TMPDIR as set, else the service's root when it holds
// a working directory, else /tmp. Returns the root as a path ("/" for an
// empty TMPDIR).
std::string select_root(const std::string &given);

// Checks the folders of the working directory without creating anything.
WorkingDir check_working_dir();

// Reads the store, then the command spool and the dump spool, keeping the
// first of equal registrations and gathering their senders. A spool whose
// lock stays busy for lock_wait_ms is left out and named in problems. A
// working directory that is a symbolic link is not read; in one that is
// not trusted no lock file is created.
Registrations read_registrations(int lock_wait_ms);

}  // namespace tech_bundle
