/* The three functions that take an array of command texts, called from C11
 * the two ways a C caller holds such an array: "const char *" elements
 * (passed as they are) and "char *" elements (passed with the cast that
 * the header documents). Compiled with -pedantic -Werror, so a missing or
 * wrong conversion fails the build; run against the library alone. */
#include <stddef.h>
#include <stdio.h>

#include "tech_cli.h"

static int count(tech_cmd_list *list) {
    int n = 0;
    for (tech_cmd_list *p = list->next; p != list; p = p->next) {
        ++n;
    }
    return n;
}

static int fail(const char *what) {
    fprintf(stderr, "array_args_c11: %s\n", what);
    return 1;
}

int main(void) {
    const char *const_cmds[] = {"show clock", "show version", NULL};
    char clock[] = "show clock";
    char uptime[] = "show uptime";
    char *mutable_cmds[] = {clock, uptime, NULL};

    tech_cmd_list list;
    tech_reg_cmdlist(&list);
    tech_client_regcmd(&list, const_cmds);
    tech_client_regcmd(&list, (const char *const *)mutable_cmds);
    if (count(&list) != 3) { /* "show clock" is stored once */
        return fail("regcmd");
    }
    tech_unreg_cmdlist(&list);

    int engine = 0;
    int display = 0;
    tech_client_arg *a = tech_client_arg_init(&engine, &display, const_cmds);
    tech_client_arg *b = tech_client_arg_init(&engine, &display, (const char *const *)mutable_cmds);
    if (a == NULL || b == NULL || count(a->cmd_list) != 2 || count(b->cmd_list) != 2) {
        return fail("arg_init");
    }
    tech_client_arg_exit(a);
    tech_client_arg_exit(b);

    /* No engine here: each run ends at once without touching one. */
    tech_client_execute_cmd_lumo_thread(&engine, &display, const_cmds);
    tech_client_execute_cmd_lumo_thread(&engine, &display, (const char *const *)mutable_cmds);
    puts("array_args_c11: ok");
    return 0;
}
