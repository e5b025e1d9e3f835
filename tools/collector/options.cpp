/*
 * Turns argv into an Options, or into an exit status when the run ends there. parse_options pulls
 * one option at a time from getopt_long, and the code kLongs gives it selects either a row of
 * kCountOptions, whose number is parsed into a field, or a case of the switch in apply_option.
 * Refused arguments go to refused_option, which works out the message from what getopt_long left
 * behind. State passes through getopt's globals (optind, optarg, optopt), so the scan starts
 * wherever optind stands and two scans must not overlap. Options applied before a refused argument
 * stay set.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "format/usage_error.h"
#include "tech_cli_version.h"

namespace tech_collector {

namespace {

// The defaults are spelled out as text, so a change to the constants in options.h or to
// StoreLimits has to be repeated here.
constexpr char kUsage[] =
    "usage: tech-collector [--once] [--stop-reading] [--close-after N]\n"
    "                      [--max-clients N] [--partial-timeout-ms MS] [--pidfile PATH]\n"
    "                      [--max-store-entries N] [--max-store-bytes N]\n"
    "Collects tech-support registrations at $TMPDIR/mng/tech_support/.tech_listen\n"
    "into $TMPDIR/mng/tech_support/.tech_collected.txt (one \"cmd <text>\" or\n"
    "\"dump <path>\" line per registration) and drains the spool files at start-up\n"
    "and on SIGUSR1. Runs in the foreground; prints \"ready\" on stdout once it\n"
    "listens; SIGTERM or SIGINT stops it.\n"
    "  --once                 drain the spool files into the store and exit\n"
    "                         (--drain-once is the same); exit 1 if a spool was left\n"
    "                         or a collector runs here (send it SIGUSR1 instead)\n"
    "  --stop-reading         accept connections but never read from them\n"
    "  --close-after N        close each connection after N records\n"
    "  --max-clients N        serve at most N clients at once (default 1024)\n"
    "  --partial-timeout-ms MS  drop a client that holds a partial record for\n"
    "                         more than MS milliseconds (default 30000)\n"
    "  --pidfile PATH         write the process id to PATH once ready (a regular\n"
    "                         file of one link and of this user, locked while it\n"
    "                         runs)\n"
    "  --max-store-entries N  refuse new registrations once the store holds N\n"
    "                         lines (default 100000)\n"
    "  --max-store-bytes N    refuse new registrations that would take the store\n"
    "                         past N bytes (default 67108864, 64 MiB)\n"
    "  -h, --help             print this help and exit\n"
    "  --version              print the version and exit\n";

// getopt_long hands these codes back as its result, so they must stay clear of 'h', '?', ':' and
// -1. None may be 0 either: refused_option reads an optopt of 0 as "no single option matched".
enum {
    kOnce = 1,
    kStopReading,
    kCloseAfter,
    kMaxClients,
    kPartialTimeout,
    kPidfile,
    kMaxStoreEntries,
    kMaxStoreBytes,
    kHelp,
    kVersion
};
// getopt_long finds the end of the table by the all-zero row, and the loops over it below skip
// that row by its null name. Two names may share a code, as --once and --drain-once do.
const option kLongs[] = {
    {"once", no_argument, nullptr, kOnce},
    {"drain-once", no_argument, nullptr, kOnce},
    {"stop-reading", no_argument, nullptr, kStopReading},
    {"close-after", required_argument, nullptr, kCloseAfter},
    {"max-clients", required_argument, nullptr, kMaxClients},
    {"partial-timeout-ms", required_argument, nullptr, kPartialTimeout},
    {"pidfile", required_argument, nullptr, kPidfile},
    {"max-store-entries", required_argument, nullptr, kMaxStoreEntries},
    {"max-store-bytes", required_argument, nullptr, kMaxStoreBytes},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// A count of 1 or more; false for anything else.
bool parse_count(const char *text, long *out) {
    // strtol reports overflow only through errno, which it never clears, so an older error would
    // otherwise refuse a good number. "12" passes; "12x" stops at the x, "" converts nothing and
    // "0" is below 1. On failure *out keeps its value, here the default.
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < 1) {
        return false;
    }
    *out = n;
    return true;
}

// The options that take a count: the field it sets, the option's name and
// what its help calls the value.
struct CountOption {
    int opt;
    long Options::*field;
    const char *name;
    const char *value;
};
// A new count option needs a row here besides its code and its kLongs entry; parsing and both
// error messages then follow from the row.
constexpr CountOption kCountOptions[] = {
    {kCloseAfter, &Options::close_after, "--close-after", "N"},
    {kMaxClients, &Options::max_clients, "--max-clients", "N"},
    {kPartialTimeout, &Options::partial_timeout_ms, "--partial-timeout-ms", "MS"},
    {kMaxStoreEntries, &Options::max_store_entries, "--max-store-entries", "N"},
    {kMaxStoreBytes, &Options::max_store_bytes, "--max-store-bytes", "N"},
};

int usage_error(const std::string &problem) {
    return tech_cli::format::usage_error("tech-collector", problem);
}

// What getopt_long refused in the argument `arg` (the one it was reading):
// an unknown or ambiguous option, a value given to an option that takes
// none, or a missing value (result ':'), named as typed.
int refused_option(int result, const char *arg) {
    using tech_cli::format::quoted_argument;
    // For a short option getopt leaves the refused letter in optopt, so "-xh" is reported as -x,
    // not as the whole argument.
    if (std::strncmp(arg, "--", 2) != 0) {
        const char option[] = {'-', static_cast<char>(optopt), '\0'};
        return usage_error("unknown option " + quoted_argument(option));
    }
    // Drops an attached value: "--once=5" is named as --once.
    const std::string_view typed(arg, std::strcspn(arg, "="));
    if (result == ':') {
        for (const option &o : kLongs) {
            if (o.name != nullptr && o.val == optopt) {
                // --pidfile is the one option with a value that has no row in kCountOptions, so
                // PATH stands unless a row matches. The name comes from kLongs, so an abbreviated
                // "--max-c" is reported as "missing N after --max-clients".
                const char *value = "PATH";
                for (const CountOption &count : kCountOptions) {
                    value = count.opt == optopt ? count.value : value;
                }
                return usage_error(std::string("missing ") + value + " after --" + o.name);
            }
        }
    }
    // With a long option, optopt holds the code of the option that was given an unwanted value,
    // and 0 when the name was unknown or ambiguous.
    if (optopt != 0) {
        return usage_error("option " + quoted_argument(typed) + " takes no value");
    }
    // Unknown, or the start of more than one option's name.
    std::string matches;
    // Repeats getopt_long's prefix match to list the candidates: "--max-s" gives
    // "--max-store-entries, --max-store-bytes". No option name contains a comma, so a comma in the
    // list means at least two matches.
    for (const option &o : kLongs) {
        if (o.name != nullptr && std::string_view(o.name).starts_with(typed.substr(2))) {
            matches += std::string(matches.empty() ? "" : ", ") + "--" + o.name;
        }
    }
    if (matches.find(',') != std::string::npos) {
        return usage_error("option " + quoted_argument(typed) + " is ambiguous (" + matches + ")");
    }
    return usage_error("unknown option " + quoted_argument(typed));
}

// Negative, so that it cannot be taken for an exit status, 0 included.
constexpr int kGoOn = -1;

// Applies one option from getopt_long: kGoOn, or the exit status when the
// run ends here (help, version, a bad option or count).
int apply_option(int opt, Options *options) {
    for (const CountOption &count : kCountOptions) {
        if (count.opt != opt) {
            continue;
        }
        // Written straight into the field, so a repeated option's last value wins.
        if (!parse_count(optarg, &(options->*count.field))) {
            return usage_error(std::string("bad value for ") + count.name + ": " +
                               tech_cli::format::quoted_argument(optarg) +
                               " (a count of 1 or more)");
        }
        return kGoOn;
    }
    switch (opt) {
        case kOnce:
            options->once = true;
            return kGoOn;
        case kStopReading:
            options->stop_reading = true;
            return kGoOn;
        case kPidfile:
            options->pidfile = optarg;
            return kGoOn;
        case kHelp:
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        case kVersion:
            std::printf("tech-collector %s\n", TECH_CLI_VERSION_STRING);
            return 0;
        default:
            return tech_cli::format::kUsageStatus;  // named by refused_option
    }
}

}  // namespace

int parse_options(int argc, char **argv, Options *options, bool *exit_now) {
    *exit_now = true;
    // "+": options end at the first operand, so that the argument being
    // read is always argv[optind] before the call; ":": a missing value is
    // told from an unknown option; opterr 0: the messages are ours.
    opterr = 0;
    for (;;) {
        // Taken before the call, because getopt_long moves optind past the argument it refuses.
        const int at = optind;
        const int opt = getopt_long(argc, argv, "+:h", kLongs, nullptr);
        if (opt == -1) {
            break;
        }
        if (opt == '?' || opt == ':') {
            return refused_option(opt, argv[at]);
        }
        if (const int status = apply_option(opt, options); status != kGoOn) {
            return status;
        }
    }
    // The scan stops at the first operand or just after "--", so anything left is an operand, and
    // none is accepted: "--once file" stops with optind 2 of argc 3.
    if (optind != argc) {
        return usage_error("unexpected argument " +
                           tech_cli::format::quoted_argument(argv[optind]));
    }
    *exit_now = false;
    return 0;
}

}  // namespace tech_collector
