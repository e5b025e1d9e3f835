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

int main(int argc, char **argv) {
    if (argc > 1) {
        setenv("TMPDIR", argv[1], 1);
    }
    char path[512] = {};
    tech_cli_make_tmp_file("/mng/tech_support/.tech_cmd_path", path, sizeof path);
    std::printf("%s\n%lu\n", path, getauxval(AT_SECURE));
    return 0;
}
