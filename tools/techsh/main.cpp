// techsh: a management shell on the stand-in CLI engine, the way a
// device's CLI process hosts the tech-cli library. It reads command lines
// from the terminal, from a script file, or from standard input; a
// scripted line is echoed after its prompt so the output reads like a
// session. A line ending in "?" lists what may follow instead of running.
// `techsh -c LINE` runs one line in a fresh session and exits with its
// outcome; a script exits 1 when any of its lines failed, and with -e it
// stops at the first that did.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "format/usage_error.h"
#include "line_ends.h"
#include "repl.h"
#include "tech_cli.h"

namespace {

void usage(std::FILE *out) {
    std::fprintf(out,
                 "usage: techsh [-e] [--] [SCRIPT]\n"
                 "       techsh -c LINE\n"
                 "       techsh -h | --help | --version\n"
                 "  Reads command lines from SCRIPT, or from standard input when it is\n"
                 "  absent or \"-\". On a terminal it prompts; otherwise each line is\n"
                 "  echoed after its prompt. Lines starting with \"#\" are printed as\n"
                 "  headings. End a line with \"?\" to list what may follow.\n"
                 "  -e       stop a script at its first failed line\n"
                 "  -c LINE  run \"enable\" and LINE in a fresh session and print the\n"
                 "           output\n"
                 "  -h, --help  print this help and exit\n"
                 "  --version   print the version and exit\n"
                 "Exit status: 0 when every line ran; 1 when a line of a script or the\n"
                 "LINE of -c was unknown, incomplete or failed, or SCRIPT cannot be\n"
                 "opened; 2 for a usage error.\n");
}

using tech_cli::format::quoted_argument;

constexpr const char kProgram[] = "techsh";

struct Arguments {
    const char *script = nullptr;
    const char *one_line = nullptr;
    bool stop_on_failure = false;
};

int usage_error(const std::string &problem) {
    return tech_cli::format::usage_error(kProgram, problem);
}

// Reads the command line into *args: -1 to go on, else the exit status
// (0 after the help or the version, 2 after a usage error, named on
// stderr). Options come before SCRIPT; "--" ends them.
int parse_arguments(int argc, char **argv, Arguments *args) {
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (options && a == "--") {
            options = false;
            continue;
        }
        if (options && a.size() > 1 && a.front() == '-') {
            if (a == "-h" || a == "--help") {
                usage(stdout);
                return 0;
            }
            if (a == "--version") {
                std::printf("techsh %s\n", TECH_CLI_VERSION_STRING);
                return 0;
            }
            if (a == "-e") {
                args->stop_on_failure = true;
                continue;
            }
            if (a != "-c") {
                return usage_error("unknown option " + quoted_argument(a));
            }
            if (args->one_line != nullptr) {
                return usage_error("-c given twice");
            }
            if (i + 1 >= argc) {
                return usage_error("missing LINE after -c");
            }
            if (techsh::trim(argv[i + 1]).empty()) {
                return usage_error("blank LINE after -c");
            }
            args->one_line = argv[++i];
            continue;
        }
        if (args->script != nullptr || args->one_line != nullptr) {
            return usage_error("unexpected argument " + quoted_argument(a));
        }
        args->script = argv[i];
        options = false;
    }
    if (args->one_line != nullptr && args->stop_on_failure) {
        return usage_error("-e cannot be used with -c");
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    Arguments args;
    if (const int status = parse_arguments(argc, argv, &args); status >= 0) {
        return status;
    }
    techsh::LineEnds line_ends;
    if (args.one_line != nullptr) {
        line_ends.start();
        const int rc = techsh::run_one(args.one_line);
        line_ends.finish();
        return rc;
    }
    std::FILE *in = stdin;
    if (args.script != nullptr && std::strcmp(args.script, "-") != 0) {
        in = std::fopen(args.script, "r");
        if (in == nullptr) {
            std::fprintf(stderr, "techsh: cannot open %s: %s\n", args.script, std::strerror(errno));
            return 1;
        }
    }
    bool interactive = in == stdin && isatty(STDIN_FILENO);
    line_ends.start();
    int rc = techsh::run(in, interactive, args.stop_on_failure);
    line_ends.finish();
    if (in != stdin) {
        std::fclose(in);
    }
    return rc;
}
