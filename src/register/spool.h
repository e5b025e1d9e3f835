// The spool steps of a registration, for the registration client: a lock
// that waits a bounded time for another writer, and an append that keeps
// every entry on a line of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tech_cli {

enum class SpoolKind { kCmd, kDump };

// Longest time a registration waits in all for a spool lock that another
// process holds, in milliseconds. Each holder's append is synchronous, and
// on a busy disk the journal can keep one for tens of milliseconds, so
// daemons starting together queue behind each other for a while; the
// bound stays well inside the five seconds a send may take.
inline constexpr int kSpoolLockWaitMs = 2000;

// Takes the spool's lock as tech_cli_lock_cmdfile / tech_cli_lock_dumpfile
// do, but while another process holds it tries again (lock_whole_file's
// short, growing pauses) until kSpoolLockWaitMs have passed. A signal does not cut a sleep
// short. Records as those functions (one lock record when it gives up).
int32_t lock_spool(SpoolKind kind);

// Appends a registration's entry as tech_cli_write_cmdfile (text, len) or
// tech_cli_write_dumpfile (the path and a line feed) do, with their
// records; but when the spool is not empty and does not end in a line feed
// (an earlier append was cut), a line feed goes first, so that the cut
// entry stays on its own line and this one is whole. Call with the lock.
int32_t append_registration(SpoolKind kind, const char *text, std::size_t len);

}  // namespace tech_cli
