#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tech_cli_version.h"

namespace tech_collector {

namespace {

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
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < 1) {
        return false;
    }
    *out = n;
    return true;
}

// The options that take a count: the field it sets and the option's name.
struct CountOption {
    int opt;
    long Options::*field;
    const char *name;
};
constexpr CountOption kCountOptions[] = {
    {kCloseAfter, &Options::close_after, "--close-after"},
    {kMaxClients, &Options::max_clients, "--max-clients"},
    {kPartialTimeout, &Options::partial_timeout_ms, "--partial-timeout-ms"},
    {kMaxStoreEntries, &Options::max_store_entries, "--max-store-entries"},
    {kMaxStoreBytes, &Options::max_store_bytes, "--max-store-bytes"},
};

constexpr int kGoOn = -1;

// Applies one option from getopt_long: kGoOn, or the exit status when the
// run ends here (help, version, a bad option or count).
int apply_option(int opt, Options *options) {
    for (const CountOption &count : kCountOptions) {
        if (count.opt != opt) {
            continue;
        }
        if (!parse_count(optarg, &(options->*count.field))) {
            std::fprintf(stderr, "tech-collector: %s needs a count of 1 or more\n", count.name);
            return 2;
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
            std::fputs(kUsage, stderr);
            return 2;
    }
}

}  // namespace

int parse_options(int argc, char **argv, Options *options, bool *exit_now) {
    *exit_now = true;
    int opt;
    while ((opt = getopt_long(argc, argv, "h", kLongs, nullptr)) != -1) {
        if (const int status = apply_option(opt, options); status != kGoOn) {
            return status;
        }
    }
    if (optind != argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    *exit_now = false;
    return 0;
}

}  // namespace tech_collector
