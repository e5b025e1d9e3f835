// The collector's command line.
#pragma once

#include <string>

#include "store.h"

namespace tech_collector {

struct Options {
    bool once = false;
    bool stop_reading = false;
    long close_after = 0;  // 0: never
    long max_clients = 1024;
    long partial_timeout_ms = 30000;  // a client holding a partial record longer is dropped
    std::string pidfile;
    long max_store_entries =
        StoreLimits::kDefaultEntries;  // new registrations past these are refused
    long max_store_bytes = StoreLimits::kDefaultBytes;
};

// 0 to go on; otherwise *exit_now is set and the result is the exit status
// (0 after printing the help).
int parse_options(int argc, char **argv, Options *options, bool *exit_now);

}  // namespace tech_collector
