/*
 * tech-reg's command line: the options before the kind, then the kind and
 * its text.
 */
#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>

#include "format/usage_error.h"
#include "tech_cli.h"
#include "tech_reg.h"

namespace tech_reg {

static const char usage[] =
    "usage: tech-reg [-v] [-t NAME] [--] cmd COMMAND\n"
    "       tech-reg [-v] [-t NAME] [--] dump PATH\n"
    "       tech-reg -h | --help | --version\n"
    "Registers a diagnostic command (2 to 512 characters) or a dump-file path\n"
    "(1 to 60 characters) with the tech-support collector; while the collector\n"
    "is absent the registration is kept in its spool file. The argument after\n"
    "cmd or dump is always the text, even when it starts with \"-\".\n"
    "  -v, --verbose     say on stderr whether it was sent or spooled\n"
    "  -t, --tag NAME    the process name in the library's debug-log records\n"
    "                    (1 to 32 characters, no control bytes)\n"
    "  -h, --help        print this help and exit\n"
    "  --version         print the version and exit\n"
    "Exit status: 0 registered, 1 not registered (the reason on stderr; more in\n"
    "$TMPDIR/mng/tech_support/.tech_cli_dbg.txt), 2 usage error.\n";

/* The library keeps this many characters of a process name. */
constexpr size_t kTagMax = 32;

int usage_error(const std::string &problem) {
    return tech_cli::format::usage_error("tech-reg", problem);
}

/* A tag becomes the process name of every record this run writes to the
 * debug log: it must fit whole, and a control byte in it could end a
 * record early or forge one. */
static int bad_tag(const char *tag) {
    const size_t len = strlen(tag);
    return len == 0 || len > kTagMax || control_byte_at(tag, 0) >= 0;
}

/* Takes the value of -t/--tag from value (what followed "-t" or
 * "--tag=") or else from the next argument. */
static int take_tag(int argc, char **argv, int *i, const char *value, const char *spelled,
                    struct arguments *args) {
    if (value == nullptr) {
        if (*i + 1 >= argc) {
            return usage_error(std::string("missing NAME after ") + spelled);
        }
        value = argv[++*i];
    }
    if (bad_tag(value)) {
        return usage_error(std::string("bad NAME for ") + spelled + ": " +
                           tech_cli::format::quoted_argument(value) + " (1 to " +
                           std::to_string(kTagMax) + " characters, no control bytes)");
    }
    args->tag = value;
    return kGoOn;
}

/* One argument of short options ("-v", "-vtNAME", "-t NAME"). */
static int short_options(int argc, char **argv, int *i, struct arguments *args) {
    const char *a = argv[*i];
    for (size_t j = 1; a[j] != '\0'; ++j) {
        switch (a[j]) {
            case 'h':
                fputs(usage, stdout);
                return 0;
            case 'v':
                args->verbose = 1;
                break;
            case 't':
                return take_tag(argc, argv, i, a[j + 1] != '\0' ? a + j + 1 : nullptr, "-t", args);
            default: {
                const char option[] = {'-', a[j], '\0'};
                return usage_error("unknown option " + tech_cli::format::quoted_argument(option));
            }
        }
    }
    return kGoOn;
}

/* The kind and its text, from argv[i] on. */
static int take_operands(int argc, char **argv, int i, struct arguments *args) {
    if (i >= argc) {
        return usage_error("missing cmd COMMAND or dump PATH");
    }
    args->kind_name = argv[i];
    if (i + 1 >= argc) {
        if (strcmp(args->kind_name, "cmd") == 0 || strcmp(args->kind_name, "dump") == 0) {
            return usage_error(std::string("missing ") +
                               (strcmp(args->kind_name, "cmd") == 0 ? "COMMAND" : "PATH") +
                               " after " + args->kind_name);
        }
    } else {
        args->text = argv[i + 1];
        if (i + 2 < argc) {
            return usage_error("unexpected argument " +
                               tech_cli::format::quoted_argument(argv[i + 2]));
        }
    }
    return kGoOn;
}

/* Reads the options before the kind, then the kind and its text; "--"
 * ends the options. */
int parse_arguments(int argc, char **argv, struct arguments *args) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--help") {
            fputs(usage, stdout);
            return 0;
        }
        if (a == "--version") {
            printf("tech-reg %s\n", TECH_CLI_VERSION_STRING);
            return 0;
        }
        int status = kGoOn;
        if (a == "--verbose") {
            args->verbose = 1;
        } else if (a == "--tag") {
            status = take_tag(argc, argv, &i, nullptr, "--tag", args);
        } else if (a.rfind("--tag=", 0) == 0) {
            status = take_tag(argc, argv, &i, argv[i] + strlen("--tag="), "--tag", args);
        } else if (a.rfind("--", 0) == 0) {
            status = usage_error("unknown option " + tech_cli::format::quoted_argument(a));
        } else {
            status = short_options(argc, argv, &i, args);
        }
        if (status != kGoOn) {
            return status;
        }
    }
    return take_operands(argc, argv, i, args);
}

}  // namespace tech_reg
