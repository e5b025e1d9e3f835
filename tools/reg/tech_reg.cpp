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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "format/usage_error.h"
#include "runtime/temporary_root.h"
#include "runtime/working_names.h"
#include "tech_cli.h"
#include "tech_reg.h"

namespace tech_reg {

/* The first control byte of a text, or -1: bytes below 0x20 other than a
 * tab, and 0x7f. A command's own final line end, the one that normalisation
 * turns into its line feed ("\n", "\r\n" or a lone "\r"), is fine. */
long control_byte_at(const char *text, int is_cmd) {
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

/* The temporary root as the library reads it. */
const char *temporary_root(void) {
    return tech_cli::temporary_root().data();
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

}  // namespace tech_reg

int main(int argc, char **argv) {
    tech_reg::arguments args;
    if (const int status = tech_reg::parse_arguments(argc, argv, &args);
        status != tech_reg::kGoOn) {
        return status;
    }
    tech_reg::kind k;
    if (strcmp(args.kind_name, "cmd") == 0) {
        k = tech_reg::kind{"command", 1};
    } else if (strcmp(args.kind_name, "dump") == 0) {
        k = tech_reg::kind{"dump file", 0};
    } else {
        return tech_reg::usage_error(
            "unknown kind " + tech_cli::format::quoted_argument(args.kind_name) + " (cmd or dump)");
    }
    const char *text = args.text;
    /* The library refuses control bytes too; saying which one needs the
     * text, so the check is made here first. */
    const long at = tech_reg::control_byte_at(text, k.is_cmd);
    if (at >= 0) {
        fprintf(stderr,
                "tech-reg: %s not registered: it holds the control byte 0x%02x at offset %ld; "
                "of those only tabs%s may be in it\n",
                k.name, (unsigned)(unsigned char)text[at], at,
                k.is_cmd ? " and the final line end" : "");
        return 1;
    }
    if (tech_reg::refuse_unsafe_working_dir(&k)) {
        return 1;
    }
    /* The library's start-up call is its one way to take a process name;
     * without a CLI engine it registers nothing and logs that. */
    if (args.tag != nullptr) {
        tech_client_init(args.tag);
    }
    const int32_t result = k.is_cmd ? tech_reg_diagnostic_cmd(text) : tech_reg_dump_file(text);
    if (result != 0) {
        tech_reg::explain_refusal(&k, text);
        return 1;
    }
    if (args.verbose) {
        tech_reg::say_where(&k);
    }
    return 0;
}
