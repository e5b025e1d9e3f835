/*
 * tech-reg: registers a diagnostic command or a dump file for the device's
 * tech-support data from a shell script, through the library alone (no CLI
 * engine), as any daemon does.
 *
 *   tech-reg cmd "show clock"
 *   tech-reg dump /var/log/x.core
 *
 * Exit status: 0 when registered (sent to the collector, or spooled while
 * it is absent), 1 when not (one line on stderr saying why, as far as this
 * program can tell), 2 for a usage error.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "runtime/temporary_root.h"
#include "runtime/working_names.h"
#include "tech_cli.h"

static const char usage[] =
    "usage: tech-reg [--] cmd COMMAND\n"
    "       tech-reg [--] dump PATH\n"
    "       tech-reg -h | --help | --version\n"
    "Registers a diagnostic command (2 to 512 characters) or a dump-file path\n"
    "(1 to 60 characters) with the tech-support collector; while the collector\n"
    "is absent the registration is kept in its spool file. The argument after\n"
    "cmd or dump is always the text, even when it starts with \"-\".\n"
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

/* Reads the options before the kind; "--" ends them. Returns the index of
 * the first argument after them, or a negative exit status (-1 - status)
 * when the program is done. */
static int parse_options(int argc, char **argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0) {
            return i + 1;
        }
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(usage, stdout);
            return -1;
        }
        if (strcmp(a, "--version") == 0) {
            printf("tech-reg %s\n", TECH_CLI_VERSION_STRING);
            return -1;
        }
        fprintf(stderr, "tech-reg: unknown option '%s'\n", a);
        fputs(usage, stderr);
        return -3;
    }
    return i;
}

int main(int argc, char **argv) {
    const int i = parse_options(argc, argv);
    if (i < 0) {
        return -1 - i;
    }
    if (argc - i != 2) {
        fputs(usage, stderr);
        return 2;
    }
    const char *kind_name = argv[i];
    const char *text = argv[i + 1];
    struct kind k;
    if (strcmp(kind_name, "cmd") == 0) {
        k = kind{"command", 1};
    } else if (strcmp(kind_name, "dump") == 0) {
        k = kind{"dump file", 0};
    } else {
        fprintf(stderr, "tech-reg: unknown kind '%s' (cmd or dump)\n", kind_name);
        fputs(usage, stderr);
        return 2;
    }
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
    const int32_t result = k.is_cmd ? tech_reg_diagnostic_cmd(text) : tech_reg_dump_file(text);
    if (result != 0) {
        explain_refusal(&k, text);
        return 1;
    }
    return 0;
}
