// Runs one operation many times between two marker calls, for
// bench/syscalls.sh to count the system calls of each operation under
// strace. The markers are writes to descriptor -1: they fail at once, do
// nothing, and stand out in a trace as write(-1, "MARK begin", 10).
//
//   syscall_driver reg_cached N   registrations on a cached connection
//                                 (a collector must listen)
//   syscall_driver reg_spool N    registrations while no collector listens
//   syscall_driver debug N        debug records
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tech_cli.h"

namespace {

void mark(const char *text) {
    (void)!write(-1, text, std::strlen(text));
}

// Removes the debug log, so that the measured records never find it past
// its size limit (an emptying would add a call that is not per record).
void fresh_log() {
    char buf[512] = {};
    tech_cli_make_tmp_file("/mng/tech_support/.tech_cli_dbg.txt", buf, sizeof buf);
    unlink(buf);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: syscall_driver reg_cached|reg_spool|debug COUNT\n");
        return 2;
    }
    const std::string op = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    int failures = 0;
    if (op == "reg_cached" || op == "reg_spool") {
        // The first registration connects (or fails to); the ones measured
        // find the process's state as every later one does.
        if (tech_reg_diagnostic_cmd("show clock") != 0) {
            std::fprintf(stderr, "syscall_driver: first registration failed\n");
            return 1;
        }
        fresh_log();
        mark("MARK begin");
        for (long i = 0; i < count; ++i) {
            failures += tech_reg_diagnostic_cmd("show clock") != 0;
        }
        mark("MARK end");
    } else if (op == "debug") {
        tech_cli_debug("tech-cli-lib: syscall driver start.\r\n");
        fresh_log();
        mark("MARK begin");
        for (long i = 0; i < count; ++i) {
            tech_cli_debug("tech-cli-lib: pid(%d) record %ld.\r\n", 1234, i);
        }
        mark("MARK end");
    } else {
        std::fprintf(stderr, "syscall_driver: unknown operation %s\n", op.c_str());
        return 2;
    }
    if (failures != 0) {
        std::fprintf(stderr, "syscall_driver: %d operations failed\n", failures);
        return 1;
    }
    return 0;
}
