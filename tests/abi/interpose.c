/* A host program that defines functions of its own under two of the
 * library's exported names, with other behaviour. The library's internal
 * calls must still reach its own definitions: "show clock" registers (no
 * "wrong cmd"), and the library's records reach its debug log, not this
 * program's function. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tech_cli.h"

static int own_debug_calls;

int32_t tech_cli_strlen(const char *s) {
    (void)s;
    return 0;
}

void tech_cli_debug(const char *fmt, ...) {
    (void)fmt;
    ++own_debug_calls;
}

static int fail(const char *what) {
    fprintf(stderr, "interpose: %s\n", what);
    return 1;
}

/* The whole file at path into buf; its length, or -1. */
static long read_file(const char *path, char *buf, size_t size) {
    FILE *f = fopen(path, "rb");
    if (f == NULL)
        return -1;
    size_t n = fread(buf, 1, size - 1, f);
    fclose(f);
    buf[n] = '\0';
    return (long)n;
}

/* text with the 16-character time stamp cut from the start of every line. */
static const char *unstamped(char *text) {
    char *out = text;
    for (const char *line = text; *line != '\0';) {
        const char *end = strchr(line, '\n');
        size_t len = end ? (size_t)(end - line) + 1 : strlen(line);
        if (len < 16)
            return "(a record without a time stamp)";
        memmove(out, line + 16, len - 16);
        out += len - 16;
        line += len;
    }
    *out = '\0';
    return text;
}

int main(void) {
    /* It empties its working files: never those of a shared /tmp. */
    if (getenv("TMPDIR") == NULL)
        return fail("run it with TMPDIR set to a directory of its own");
    char dir[512] = {0};
    tech_cli_make_tmp_file("/mng/tech_support/", dir, sizeof dir);
    if (dir[0] == '\0')
        return fail("no working directory");
    char path[600];
    char text[4096];
    snprintf(path, sizeof path, "%s.tech_cli_dbg.txt", dir);
    unlink(path);
    snprintf(path, sizeof path, "%s.tech_cmd.txt", dir);
    unlink(path);

    /* The program's own definitions are the ones it calls itself. */
    if (tech_cli_strlen("abc") != 0)
        return fail("the program's tech_cli_strlen is not its own");
    tech_cli_debug("x");
    if (own_debug_calls != 1)
        return fail("the program's tech_cli_debug is not its own");

    if (tech_client_init("interpose") != 0)
        return fail("start-up");
    /* No collector runs: the registration goes to the spool. */
    if (tech_reg_diagnostic_cmd("show clock") != 0)
        return fail("\"show clock\" was not registered");
    if (own_debug_calls != 1)
        return fail("the library called the program's tech_cli_debug");

    snprintf(path, sizeof path, "%s.tech_cmd.txt", dir);
    if (read_file(path, text, sizeof text) < 0 || strcmp(text, "show clock\n") != 0)
        return fail("the spool does not hold \"show clock\"");

    /* The library's records, whole, each after its 16-character stamp. */
    char expected[512];
    const int pid = (int)getpid();
    snprintf(expected, sizeof expected,
             "tech-cli-lib(%d: interpose): tech lib inited.\r\n"
             "tech-cli-lib: host CLI engine lacks cli_add_mode.\r\n"
             "tech-cli-lib(%d: interpose): (tech_reg_diagnostic_cmd) tech connect socket fail, "
             "err: No such file or directory.\r\n",
             pid, pid);
    snprintf(path, sizeof path, "%s.tech_cli_dbg.txt", dir);
    if (read_file(path, text, sizeof text) < 0 || strcmp(unstamped(text), expected) != 0) {
        fprintf(stderr, "interpose: debug log holds [%s]\n", text);
        return 1;
    }
    puts("interpose: ok");
    return 0;
}
