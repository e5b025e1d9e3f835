/* A daemon that only registers links the library and nothing else: no host
 * engine is present, so the library's weak engine references are null. It
 * must load, register (into the spool, no collector runs here), and its CLI
 * entry points must return without touching the absent engine. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tech_cli.h"

static int fail(const char *what) {
    fprintf(stderr, "no_engine: %s\n", what);
    return 1;
}

int main(void) {
    if (tech_reg_diagnostic_cmd("show clock") != 0)
        return fail("command registration");
    if (tech_reg_dump_file("/var/log/x.core") != 0)
        return fail("dump registration");

    if (tech_client_init("daemon") != 0)
        return fail("first start-up");
    if (tech_client_init("daemon") != -1)
        return fail("second start-up");

    tech_cmd_list list;
    tech_reg_cmdlist(&list);
    if (!tech_client_add_cmd(&list, "show clock", 10))
        return fail("add command");
    int display = 0;
    tech_client_execute_cmd(&display, &list);
    tech_unreg_cmdlist(&list);

    const char *cmds[] = {"show clock", NULL};
    tech_client_execute_cmd_lumo_thread(&display, &display, cmds);
    tech_show_current_command(NULL);
    puts("no_engine: ok");
    return 0;
}
