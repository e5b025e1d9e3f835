// The collector's command line.
#pragma once

#include <string>

#include "store.h"

namespace tech_collector {

// Clients served at once by default: each holds a descriptor, and the
// collector raises its soft descriptor limit to the hard one at start.
inline constexpr long kDefaultMaxClients = 1024;
// A client that holds part of a record this long by default is dropped:
// a registration's send gives up after five seconds, so a partial record
// older than this has no sender waiting any more.
inline constexpr long kDefaultPartialTimeoutMs = 30000;

struct Options {
    bool once = false;
    bool stop_reading = false;
    long close_after = 0;  // 0: never
    long max_clients = kDefaultMaxClients;
    long partial_timeout_ms = kDefaultPartialTimeoutMs;
    std::string pidfile;
    long max_store_entries =
        StoreLimits::kDefaultEntries;  // new registrations past these are refused
    long max_store_bytes = StoreLimits::kDefaultBytes;
};

// 0 to go on; otherwise *exit_now is set and the result is the exit status
// (0 after printing the help).
int parse_options(int argc, char **argv, Options *options, bool *exit_now);

}  // namespace tech_collector
