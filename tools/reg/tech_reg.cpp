/*
 * tech-reg: registers a diagnostic command or a dump file for the device's
 * tech-support data from a shell script, through the library alone (no CLI
 * engine), as any daemon does.
 *
 *   tech-reg cmd "show clock"
 *   tech-reg -v -t backupd dump /var/log/x.core
 *
 * Exit status: 0 when registered (sent to the collector, or spooled while
 * it is absent), 1 when not (one line on stderr saying why, as far as this
 * program can tell), 2 for a usage error.
 */
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "format/usage_error.h"
#include "runtime/temporary_root.h"
#include "runtime/working_names.h"
#include "tech_cli.h"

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

/* Limits the library applies, from its public header and its working
 * names. A command is 2 to 512 characters (the text area holds them, the
 * line feed normalisation adds and the NUL); a record holds its header and
 * at most TECH_TLV_VALUE_MAX (508) bytes of text, so a command sent to the
 * collector has at most 507 characters before its line feed; a dump-file
 * path is 1 to 60 characters. The temporary root must leave room in the
 * library's path buffer for the debug log's name, and in a socket address
 * for the collector's socket name. */
constexpr long kCmdMin = 2;
constexpr long kCmdMax = TECH_CMD_TEXT_SIZE - 2;
constexpr long kDumpMin = 1;
constexpr long kDumpMax = 60;
constexpr size_t kRecordText = TECH_TLV_VALUE_MAX;
constexpr size_t kRootMax = tech_cli::kPathSize - 1 - (sizeof tech_cli::kDebugLogName - 1);
constexpr size_t kSocketRootMax =
    sizeof(sockaddr_un::sun_path) - 1 - (sizeof tech_cli::kListenName - 1);

/* The library keeps this many characters of a process name. */
constexpr size_t kTagMax = 32;

struct kind {
    const char *name; /* as the messages say it */
    int is_cmd;
};

/* The first control byte of a text, or -1: bytes below 0x20 other than a
 * tab, and 0x7f. A command's own final line end, the one that normalisation
 * turns into its line feed ("\n", "\r\n" or a lone "\r"), is fine. */
static long control_byte_at(const char *text, int is_cmd) {
    size_t len = strlen(text);
    if (is_cmd && len > 0 && text[len - 1] == '\n') {
        --len;
        if (len > 0 && text[len - 1] == '\r') {
            --len;
        }
    } else if (is_cmd && len > 0 && text[len - 1] == '\r') {
        --len;
    }
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = (unsigned char)text[i];
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return (long)i;
        }
    }
    return -1;
}

/* The length of a command once the library has normalised it to end in
 * one line feed; the caller has checked that it is 2 to 512 characters. */
static size_t normalised_length(const char *text) {
    char copy[TECH_CMD_TEXT_SIZE] = {0};
    memcpy(copy, text, strlen(text));
    tech_cli_construct_cmd(copy);
    return strlen(copy);
}

/* The temporary root as the library reads it. */
static const char *temporary_root(void) {
    return tech_cli::temporary_root().data();
}

/* Refuses a working directory that another user could steer: a symbolic
 * link at mng or mng/tech_support (which would send every file there to
 * wherever it points), or either directory owned by a user other than this
 * one or root (who can swap what lies below it). Run before the library
 * creates or reads anything. A directory still missing is made here, as
 * the library would make it, and checked once made, so that nobody can put
 * one of their own in its place between the check and the library's use.
 * Anything else wrong (no root, a file in the way, a root too long) is left
 * to the library and explained after its refusal. Returns 1 when refused
 * (the reason on stderr), else 0. */
static int refuse_unsafe_working_dir(const struct kind *k) {
    const char *root = temporary_root();
    if (strlen(root) > kRootMax) {
        return 0;
    }
    const char *const parts[] = {"/mng", "/mng/tech_support"};
    const uid_t self = geteuid();
    char path[4096];
    for (size_t i = 0; i < sizeof parts / sizeof parts[0]; ++i) {
        snprintf(path, sizeof path, "%s%s", root, parts[i]);
        struct stat st;
        if (lstat(path, &st) != 0) {
            if (errno != ENOENT || (mkdir(path, 0777) != 0 && errno != EEXIST) ||
                lstat(path, &st) != 0) {
                return 0;
            }
        }
        if (S_ISLNK(st.st_mode)) {
            fprintf(stderr,
                    "tech-reg: %s not registered: %s is a symbolic link; the working directory "
                    "must be a real directory\n",
                    k->name, path);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            return 0;
        }
        if (st.st_uid != self && st.st_uid != 0) {
            fprintf(stderr,
                    "tech-reg: %s not registered: %s belongs to user %lu, neither to this user "
                    "(%lu) nor to root\n",
                    k->name, path, (unsigned long)st.st_uid, (unsigned long)self);
            return 1;
        }
    }
    return 0;
}

/* Says what is wrong with the working directory, or returns 0 when it is
 * there as a directory. */
static int explain_working_dir(const struct kind *k) {
    const char *root = temporary_root();
    const size_t root_len = strlen(root);
    if (root_len > kRootMax) {
        fprintf(stderr,
                "tech-reg: %s not registered: the temporary root (TMPDIR) is %zu characters "
                "long; at most %zu fit\n",
                k->name, root_len, kRootMax);
        return 1;
    }
    const char *const parts[] = {"", "/mng", "/mng/tech_support"};
    char path[4096];
    for (size_t i = 0; i < sizeof parts / sizeof parts[0]; ++i) {
        snprintf(path, sizeof path, "%s%s", root, parts[i]);
        if (path[0] == '\0') {
            continue; /* an empty TMPDIR: the file system's root */
        }
        struct stat st;
        if (stat(path, &st) != 0) {
            const int err = errno;
            fprintf(stderr,
                    "tech-reg: %s not registered: the working directory %s/mng/tech_support is "
                    "missing and could not be created (%s: %s)\n",
                    k->name, root, path, strerror(err));
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            fprintf(stderr,
                    "tech-reg: %s not registered: the working directory %s/mng/tech_support "
                    "cannot be created: %s is not a directory\n",
                    k->name, root, path);
            return 1;
        }
    }
    /* The spool and log files are created and appended there. */
    if (access(path, W_OK | X_OK) != 0) {
        const int err = errno;
        fprintf(stderr,
                "tech-reg: %s not registered: the working directory %s cannot be written (%s)\n",
                k->name, path, strerror(err));
        return 1;
    }
    return 0;
}

/* One line on stderr: why the library refused the registration, from what
 * can be checked here, else where its reason is. */
static void explain_refusal(const struct kind *k, const char *text) {
    const size_t len = strlen(text);
    const long min = k->is_cmd ? kCmdMin : kDumpMin;
    const long max = k->is_cmd ? kCmdMax : kDumpMax;
    if ((long)len < min || (long)len > max) {
        fprintf(stderr,
                "tech-reg: %s not registered: it is %zu characters long; %ld to %ld are "
                "accepted\n",
                k->name, len, min, max);
        return;
    }
    if (explain_working_dir(k)) {
        return;
    }
    if (k->is_cmd && normalised_length(text) > kRecordText) {
        fprintf(stderr,
                "tech-reg: %s not registered: it is %zu characters long; the collector takes "
                "at most %zu before the final line feed\n",
                k->name, len, kRecordText - 1);
        return;
    }
    const char *root = temporary_root();
    if (strlen(root) > kSocketRootMax) {
        fprintf(stderr,
                "tech-reg: %s not registered: the temporary root (TMPDIR) is %zu characters "
                "long; the collector's socket name fits only with at most %zu (see the tech-cli "
                "debug log %s%s)\n",
                k->name, strlen(root), kSocketRootMax, root, tech_cli::kDebugLogName);
        return;
    }
    char log[4096];
    snprintf(log, sizeof log, "%s%s", root, tech_cli::kDebugLogName);
    struct stat st;
    if (stat(log, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        fprintf(stderr, "tech-reg: %s not registered: %s (the library wrote no debug log at %s)\n",
                k->name, text, log);
        return;
    }
    fprintf(stderr,
            "tech-reg: %s not registered: %s (the reason is in the tech-cli debug log %s)\n",
            k->name, text, log);
}

struct arguments {
    int verbose = 0;
    const char *tag = nullptr; /* null: none given */
    const char *kind_name = nullptr;
    const char *text = nullptr;
};

static int usage_error(const std::string &problem) {
    return tech_cli::format::usage_error("tech-reg", problem);
}

/* A tag becomes the process name of every record this run writes to the
 * debug log: it must fit whole, and a control byte in it could end a
 * record early or forge one. */
static int bad_tag(const char *tag) {
    const size_t len = strlen(tag);
    return len == 0 || len > kTagMax || control_byte_at(tag, 0) >= 0;
}

/* What the option readers below return to go on; anything else is the
 * exit status (0 after the help or the version, 2 after a usage error,
 * named on stderr). */
constexpr int kGoOn = -1;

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

/* Reads the options before the kind, then the kind and its text; "--"
 * ends the options. */
static int parse_arguments(int argc, char **argv, struct arguments *args) {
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

/* Whether the library kept a connection to the collector. It caches one
 * only after a connect that succeeded and closes it when a send fails, so
 * once a registration was accepted a connected Unix socket among this
 * process's descriptors means that it was sent, and none that it was
 * spooled; tech-reg opens no socket of its own. */
static int holds_connection(void) {
    int found = 0;
    DIR *dir = opendir("/proc/self/fd");
    const auto connected = [](int fd) {
        struct stat st;
        sockaddr_un peer{};
        socklen_t len = sizeof peer;
        return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
               getpeername(fd, (sockaddr *)&peer, &len) == 0 && peer.sun_family == AF_UNIX;
    };
    if (dir == nullptr) {
        /* No /proc: the library's socket took the lowest free descriptor. */
        for (int fd = 3; fd < 1024 && !found; ++fd) {
            found = connected(fd);
        }
        return found;
    }
    while (const dirent *e = readdir(dir)) {
        char *end = nullptr;
        const long fd = strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && fd != dirfd(dir) && connected((int)fd)) {
            found = 1;
            break;
        }
    }
    closedir(dir);
    return found;
}

/* -v: where an accepted registration went. */
static void say_where(const struct kind *k) {
    const std::string root(temporary_root());
    const std::string listen = root + tech_cli::kListenName;
    if (holds_connection()) {
        fprintf(stderr, "tech-reg: %s sent to the collector at %s\n", k->name, listen.c_str());
        return;
    }
    fprintf(stderr, "tech-reg: %s spooled: no collector at %s (kept in %s%s)\n", k->name,
            listen.c_str(), root.c_str(),
            k->is_cmd ? tech_cli::kCmdSpoolName : tech_cli::kDumpSpoolName);
}

int main(int argc, char **argv) {
    struct arguments args;
    if (const int status = parse_arguments(argc, argv, &args); status != kGoOn) {
        return status;
    }
    struct kind k;
    if (strcmp(args.kind_name, "cmd") == 0) {
        k = kind{"command", 1};
    } else if (strcmp(args.kind_name, "dump") == 0) {
        k = kind{"dump file", 0};
    } else {
        return usage_error("unknown kind " + tech_cli::format::quoted_argument(args.kind_name) +
                           " (cmd or dump)");
    }
    const char *text = args.text;
    /* The library refuses control bytes too; saying which one needs the
     * text, so the check is made here first. */
    const long at = control_byte_at(text, k.is_cmd);
    if (at >= 0) {
        fprintf(stderr,
                "tech-reg: %s not registered: it holds the control byte 0x%02x at offset %ld; "
                "of those only tabs%s may be in it\n",
                k.name, (unsigned)(unsigned char)text[at], at,
                k.is_cmd ? " and the final line end" : "");
        return 1;
    }
    if (refuse_unsafe_working_dir(&k)) {
        return 1;
    }
    /* The library's start-up call is its one way to take a process name;
     * without a CLI engine it registers nothing and logs that. */
    if (args.tag != nullptr) {
        tech_client_init(args.tag);
    }
    const int32_t result = k.is_cmd ? tech_reg_diagnostic_cmd(text) : tech_reg_dump_file(text);
    if (result != 0) {
        explain_refusal(&k, text);
        return 1;
    }
    if (args.verbose) {
        say_where(&k);
    }
    return 0;
}
