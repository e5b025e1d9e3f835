/*
 * tech-reg: registers a diagnostic command or a dump file for the device's
 * tech-support data from a shell script, through the library alone (no CLI
 * engine), as any daemon does.
 *
 *   tech-reg cmd "show clock"
 *   tech-reg dump /var/log/x.core
 *
 * Exit status: 0 when registered (sent to the collector, or spooled while
 * it is absent), 1 when not (one line on stderr; the reason is in the
 * library's debug log), 2 for a usage error.
 */
#include <stdio.h>
#include <string.h>

#include "tech_cli.h"

static const char usage[] =
    "usage: tech-reg cmd COMMAND\n"
    "       tech-reg dump PATH\n"
    "Registers a diagnostic command (2 to 512 characters) or a dump-file path\n"
    "(1 to 60 characters) with the tech-support collector; while the collector\n"
    "is absent the registration is kept in its spool file. Exit status: 0\n"
    "registered, 1 not registered (see $TMPDIR/mng/tech_support/.tech_cli_dbg.txt),\n"
    "2 usage error.\n";

int main(int argc, char **argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc != 3) {
        fputs(usage, stderr);
        return 2;
    }
    const char *kind = argv[1];
    const char *text = argv[2];
    int32_t result;
    if (strcmp(kind, "cmd") == 0) {
        result = tech_reg_diagnostic_cmd(text);
    } else if (strcmp(kind, "dump") == 0) {
        result = tech_reg_dump_file(text);
    } else {
        fprintf(stderr, "tech-reg: unknown kind '%s' (cmd or dump)\n", kind);
        fputs(usage, stderr);
        return 2;
    }
    if (result != 0) {
        fprintf(stderr, "tech-reg: %s not registered: %s (see the tech-cli debug log)\n",
                strcmp(kind, "cmd") == 0 ? "command" : "dump file", text);
        return 1;
    }
    return 0;
}
