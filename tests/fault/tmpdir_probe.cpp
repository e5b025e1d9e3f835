// Helper of the temporary-root tests: prints the working path that the
// library forms for the command path, then whether the process runs in
// secure-execution mode (AT_SECURE), one per line. Started set-user-ID,
// set-group-ID or with file capabilities by the test. With an argument, the
// probe first sets TMPDIR to it itself, as a daemon that knows its
// directory would.
#include <sys/auxv.h>

#include <cstdio>
#include <cstdlib>

#include "tech_cli.h"

// A leak checker cannot stop the threads of a process started with
// differing ids (and cannot read its options from the environment there);
// the probe is about its working root, not about leaks.
extern "C" const char *__asan_default_options() {
    return "detect_leaks=0";
}

int main(int argc, char **argv) {
    if (argc > 1) {
        setenv("TMPDIR", argv[1], 1);
    }
    char path[512] = {};
    tech_cli_make_tmp_file("/mng/tech_support/.tech_cmd_path", path, sizeof path);
    std::printf("%s\n%lu\n", path, getauxval(AT_SECURE));
    return 0;
}
