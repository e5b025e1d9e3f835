/*
 * Why tech-reg did not register: a working directory refused before the
 * library runs, and the explanation of a refusal by the library, from what
 * can be checked here.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "runtime/working_names.h"
#include "tech_cli.h"
#include "tech_reg.h"

namespace tech_reg {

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

/* The length of a command once the library has normalised it to end in
 * one line feed; the caller has checked that it is 2 to 512 characters. */
static size_t normalised_length(const char *text) {
    char copy[TECH_CMD_TEXT_SIZE] = {0};
    memcpy(copy, text, strlen(text));
    tech_cli_construct_cmd(copy);
    return strlen(copy);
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
int refuse_unsafe_working_dir(const struct kind *k) {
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
void explain_refusal(const struct kind *k, const char *text) {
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

}  // namespace tech_reg
