// Registers COUNT distinct commands from one long-lived process, for the
// check scripts that count what registrations become under a fault (a
// collector restarted again and again, a busy disk). Prints one line per
// registration: its index, its result and how long the call took in
// microseconds.
//
//   register_driver TAG COUNT PAUSE_US [STOP_FILE]
//
// The commands are "show bench TAG INDEX"; PAUSE_US is slept between two
// registrations, so that a run can be spread over a time span. With
// STOP_FILE the run also ends, before COUNT, once that file exists.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tech_cli.h"

namespace {

long long now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct Result {
    int result;
    long long micros;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: register_driver TAG COUNT PAUSE_US [STOP_FILE]\n");
        return 2;
    }
    const std::string tag = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    const long pause_us = std::strtol(argv[3], nullptr, 10);
    const char *stop_file = argc == 5 ? argv[4] : nullptr;
    std::vector<Result> results;
    results.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
        if (stop_file != nullptr && access(stop_file, F_OK) == 0) {
            break;
        }
        const std::string cmd = "show bench " + tag + " " + std::to_string(i);
        const long long start = now_us();
        const int r = tech_reg_diagnostic_cmd(cmd.c_str());
        results.push_back({r, now_us() - start});
        if (pause_us > 0) {
            usleep(static_cast<useconds_t>(pause_us));
        }
    }
    // Printed at the end, so that writing the figures does not slow the
    // registrations down.
    for (std::size_t i = 0; i < results.size(); ++i) {
        std::printf("%zu %d %lld\n", i, results[i].result, results[i].micros);
    }
    return 0;
}
