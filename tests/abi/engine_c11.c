/* The engine contract must be valid C11 on its own and beside the library's
 * header (both name struct cli_node and struct cli_mode), and an engine
 * written in C must be able to define every name with exactly the declared
 * types: the compiler checks each definition against its prototype. */
#include "tech_cli.h"
#include "tech_cli_engine.h"

#include <stdarg.h>
#include <stddef.h>

cli_node Tno_alt = {NULL, NULL, NULL, NULL, 0};

int cli_add_mode(cli_mode *mode) {
    return mode != NULL && mode->top != NULL ? 0 : -1;
}
int cli_add_append_point(int num, cli_node *node, const char *desc) {
    return num > 0 && node != NULL && desc != NULL ? 0 : -1;
}
int cli_add_command(int num, cli_node *node, const char *desc) {
    return cli_add_append_point(num, node, desc);
}
int cli_printf_cdb(void *display, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_end(ap);
    return display != NULL ? 0 : -1;
}
int cli_flush_cdb(void *display) {
    return display != NULL ? 0 : -1;
}
int cli_page_all_cdb(void *display) {
    return cli_flush_cdb(display);
}
int cli_client_execute_cmd(const char *cmd, const char *path, void *zero) {
    return cmd != NULL && path != NULL && zero == NULL ? 0 : -1;
}
int cli_client_execute_cmd_with_arg(const char *cmd, const char *path, cli_output_fn cb,
                                    void *cb_arg) {
    if (cmd == NULL || path == NULL)
        return -1;
    cb(cb_arg, "", 0);
    return 0;
}
int cli_client_execute_cmd_lumo_thread_with_arg(const char *cmd, const char *path, cli_output_fn cb,
                                                void *engine_arg, void *cb_arg) {
    (void)engine_arg;
    return cli_client_execute_cmd_with_arg(cmd, path, cb, cb_arg);
}
int cli_proc_thread_end(void *display, int zero) {
    return display != NULL && zero == 0 ? 0 : -1;
}

int common_keyword_action(cli_parse_ctx *ctx, cli_node *node) {
    const cli_keyword_rec *rec = (const cli_keyword_rec *)node->arg;
    return ctx->mode != NULL && rec->text == rec->text2;
}
int eol_action(cli_parse_ctx *ctx, cli_node *node) {
    const cli_eol_rec *rec = (const cli_eol_rec *)node->arg;
    rec->func(ctx);
    return 1;
}
int append_here_action(cli_parse_ctx *ctx, cli_node *node) {
    (void)ctx;
    return node->match == &Tno_alt;
}
int help_string_action(cli_parse_ctx *ctx, cli_node *node) {
    const cli_help_rec *rec = (const cli_help_rec *)node->arg;
    return ctx->test_name == NULL && rec->one == 1;
}
int test_expression_action(cli_parse_ctx *ctx, cli_node *node) {
    const cli_test_rec *rec = (const cli_test_rec *)node->arg;
    return rec->test(ctx) ? rec->pass != NULL : rec->fail != NULL;
}
void comm_exit_command(void *arg) {
    (void)arg;
}
void comm_end_command(void *arg) {
    (void)arg;
}

/* The library's exported nodes are the engine's node type. */
cli_node *library_point(void) {
    return &Tshow_tech_support_extend_here;
}
