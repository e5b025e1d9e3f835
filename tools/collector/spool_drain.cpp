#include "spool_drain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "format/working_path.h"
#include "runtime/deadline.h"
#include "runtime/file_lock.h"
#include "runtime/unique_fd.h"
#include "runtime/working_file.h"
#include "runtime/working_names.h"
#include "working_file.h"

namespace tech_collector {

const SpoolFiles kCmdSpool{tech_cli::kCmdLockName, tech_cli::kCmdSpoolName,
                           tech_cli::format::Kind::kCommand};
const SpoolFiles kDumpSpool{tech_cli::kDumpLockName, tech_cli::kDumpSpoolName,
                            tech_cli::format::Kind::kDump};

namespace {

// Writers hold a spool lock only for one append, so a busy lock is retried
// for up to two seconds (as long as a registration waits for it) before the
// drain gives up until the next request.
constexpr int kDrainLockWaitMs = 2000;

// With the lock held: reads the spool, hands its entries to the store and
// empties it once they are stored.
bool drain_locked(Store &store, const std::string &spool_path, tech_cli::format::Kind kind) {
    tech_cli::WorkingFileRefusal why{};
    const tech_cli::UniqueFd spool(
        tech_cli::open_working_file(spool_path.c_str(), O_RDWR, nullptr, &why));
    if (!spool.valid()) {
        if (errno == ENOENT) {
            return true;  // nothing spooled
        }
        note("refusing spool %s: %s; left as it is", spool_path.c_str(), why.data());
        return false;
    }
    std::string contents;
    if (!read_all(spool.get(), &contents)) {
        note("cannot read %s: %s", spool_path.c_str(), std::strerror(errno));
        return false;
    }
    std::size_t refused = 0;
    for (std::string_view entry : tech_cli::format::spool_entries(contents)) {
        if (store.add_spooled(kind, entry) == AddResult::kRefused) {
            ++refused;
        }
    }
    if (!store.flush()) {
        note("spool %s left for the next drain: its entries are not stored yet",
             spool_path.c_str());
        return false;
    }
    if (refused > 0) {
        // Emptying it would lose them: they wait there until the store has room.
        note("spool %s left as it is: %zu of its entries wait there until the store has room",
             spool_path.c_str(), refused);
        return false;
    }
    if (!contents.empty() && ftruncate(spool.get(), 0) != 0) {
        note("cannot empty %s: %s", spool_path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

bool drain_spool(Store &store, const SpoolFiles &files, StopCheck stop_requested) {
    const std::string lock_path = tech_cli::format::working_path(files.lock_name);
    const std::string spool_path = tech_cli::format::working_path(files.spool_name);
    tech_cli::WorkingFileRefusal why{};
    const tech_cli::UniqueFd lock(
        tech_cli::open_working_file(lock_path.c_str(), O_RDWR | O_CREAT, nullptr, &why));
    if (!lock.valid()) {
        note("refusing lock file %s: %s; spool left for the next drain", lock_path.c_str(),
             why.data());
        return false;
    }
    const tech_cli::Deadline deadline(kDrainLockWaitMs);
    switch (tech_cli::lock_whole_file(lock.get(), deadline, stop_requested)) {
        case tech_cli::LockWait::kTaken:
            break;
        case tech_cli::LockWait::kStopped:
            note("stop requested while %s was busy; spool left for the next drain",
                 lock_path.c_str());
            return false;
        case tech_cli::LockWait::kBusy:
        case tech_cli::LockWait::kFailed:
            note("cannot lock %s: %s; spool left for the next drain", lock_path.c_str(),
                 std::strerror(errno));
            return false;
    }
    return drain_locked(store, spool_path, files.kind);  // closing the lock file releases it
}

bool drain_spools(Store &store, StopCheck stop_requested) {
    const bool cmd = drain_spool(store, kCmdSpool, stop_requested);
    const bool dump = drain_spool(store, kDumpSpool, stop_requested);
    return cmd && dump;
}

}  // namespace tech_collector
