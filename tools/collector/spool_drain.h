// Draining the library's spool files into the store, under the same
// lock-file locks that the library's writers take.
#pragma once

#include "format/store_line.h"
#include "store.h"

namespace tech_collector {

struct SpoolFiles {
    const char *lock_name;  // working names, as tech_cli_make_tmp_file takes them
    const char *spool_name;
    tech_cli::format::Kind kind;
};

extern const SpoolFiles kCmdSpool;
extern const SpoolFiles kDumpSpool;

// Asked while waiting for a busy lock: true when the collector is to stop,
// so that the wait ends at once.
using StopCheck = bool (*)();

// Moves every entry of one spool into the store and empties the spool,
// holding its lock the whole time; the spool is emptied only when the
// store took every entry. False when the spool was left as it is: lock
// busy or refused, spool unreadable or refused, store not written, store
// at its cap, or a stop request while waiting for the lock.
bool drain_spool(Store &store, const SpoolFiles &files, StopCheck stop_requested);

// Both spools; false when either was left.
bool drain_spools(Store &store, StopCheck stop_requested);

}  // namespace tech_collector
