/*
 * A daemon-like program built against an installed tech-cli:
 *   consumer VERSION PREFIX
 * checks that the header it was compiled with says VERSION, that the
 * library it runs with was loaded from below PREFIX, and registers one
 * command (which spools, as no collector listens).
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* dladdr */
#endif
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tech_cli.h"

static int fail(const char *what, const char *detail) {
    fprintf(stderr, "consumer: %s%s\n", what, detail);
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        return fail("usage: consumer VERSION PREFIX", "");
    }
    if (strcmp(TECH_CLI_VERSION_STRING, argv[1]) != 0) {
        return fail("header version is ", TECH_CLI_VERSION_STRING);
    }
    Dl_info info;
    char lib[PATH_MAX];
    char prefix[PATH_MAX];
    int32_t (*reg)(const char *) = tech_reg_diagnostic_cmd;
    void *addr;
    memcpy(&addr, &reg, sizeof addr);
    if (dladdr(addr, &info) == 0 || info.dli_fname == NULL ||
        realpath(info.dli_fname, lib) == NULL || realpath(argv[2], prefix) == NULL) {
        return fail("cannot tell where the library was loaded from", "");
    }
    if (strncmp(lib, prefix, strlen(prefix)) != 0 || lib[strlen(prefix)] != '/') {
        return fail("library loaded from ", lib);
    }
    if (tech_reg_diagnostic_cmd("show consumer status") != 0) {
        return fail("registration failed", "");
    }
    printf("consumer: tech-cli %s from %s\n", TECH_CLI_VERSION_STRING, lib);
    return 0;
}
