/*
 * tech_cli_engine.h - what libtech_cli needs of the host CLI engine.
 *
 * The management CLI process hosts a command-line engine; libtech_cli does
 * not contain one. This header is the contract between the two: the
 * operations the library calls, the output-callback type, the layout of
 * the parse-node and record tables the library's command tree is built
 * from, the parse-context fields it touches, the node actions and command
 * functions its tables name, and the terminal node Tno_alt. An engine
 * defines every function and object declared here, with exactly these
 * types, under these plain C names.
 *
 * The library refers to all of these names weakly. A daemon that only
 * registers loads the library without any engine: there the names resolve
 * to null, and the library's CLI entry points return without calling the
 * engine (see tech_cli.h). In the CLI process the engine's definitions are
 * used as usual.
 *
 * Threads. The library starts no thread. It calls the registration
 * operations from the thread that calls tech_client_init; the synchronous
 * run's operations from the thread that calls tech_client_execute_cmd; a
 * chained run's from the thread that starts it and then from the engine's
 * lumo thread, in the callbacks the engine makes there. The node actions
 * and test functions run on whatever thread the engine walks a command
 * line in.
 *
 * Texts the library passes are NUL-terminated and belong to the library:
 * they are valid for the duration of the call only, unless noted.
 */
#ifndef TECH_CLI_ENGINE_H
#define TECH_CLI_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Types
 * ------------------------------------------------------------------------ */

typedef struct cli_node cli_node;
typedef struct cli_mode cli_mode;
typedef struct cli_parse_ctx cli_parse_ctx;

/* What the engine hands to node actions and test functions. The engine's
 * own parse state may follow these two fields; the library reads mode and
 * writes test_name, nothing else. */
struct cli_parse_ctx {
    const cli_mode *mode;  /* current mode record; its first word is the name */
    const char *test_name; /* set by the library's test-node actions to a
                              constant text naming the test */
};

/* Handles one node during a walk; the engine's own convention for the
 * result. ctx is the engine's parse context, node the node being walked. */
typedef int (*cli_node_action)(cli_parse_ctx *ctx, cli_node *node);
/* Receives one command's output: arg as given with the command, the text
 * NUL-terminated at index len, and len (0 or below: no output). */
typedef void (*cli_output_fn)(void *arg, const char *text, int32_t len);
/* Command function of an end-of-line record: arg is whatever the engine
 * passes to the commands it runs. */
typedef void (*cli_command_fn)(void *arg);
/* Test function of a test record: 1 takes the record's pass node, 0 its
 * fail node. */
typedef int (*cli_test_fn)(cli_parse_ctx *ctx);

/* A parse node: five pointer-sized words. */
struct cli_node {
    cli_node_action action;
    const void *arg;    /* keyword, end-of-line, test or help record; for an
                           append point its name text */
    cli_node *match;    /* where parsing goes on after a match; for an append
                           point Tno_alt (the engine keeps what is hung there) */
    cli_node *alt;      /* tried instead of this node at the same position;
                           Tno_alt (or null) where there is none */
    uintptr_t reserved; /* 0 */
};

/* End-of-line record: 1, the command function, 0. */
typedef struct cli_eol_rec {
    uintptr_t one;
    cli_command_fn func;
    uintptr_t zero;
} cli_eol_rec;

/* Test record: node taken on a nonzero result, node taken on 0, the test. */
typedef struct cli_test_rec {
    cli_node *pass;
    cli_node *fail;
    cli_test_fn test;
} cli_test_rec;

/* Help record: the help text, 1, 0, 0. */
typedef struct cli_help_rec {
    const char *text;
    uintptr_t one;
    uintptr_t w3;
    uintptr_t w4;
} cli_help_rec;

/* Keyword record, twelve words. The attribute words are the engine's; the
 * library stores the values its tables give and reads none of them. */
typedef struct cli_keyword_rec {
    const char *text; /* the keyword */
    const char *help; /* its help text */
    uintptr_t w3;
    uintptr_t attr;
    uintptr_t attr2; /* equal to attr */
    uintptr_t w6;
    uint32_t w7_lo;
    uint32_t w7_hi;
    uintptr_t w8;
    uintptr_t w9;
    uintptr_t w10;
    const char *text2; /* the same pointer as text */
    uintptr_t w12;
} cli_keyword_rec;

/* Mode record, thirteen words. */
struct cli_mode {
    const char *name;
    const char *prompt;
    cli_node *top; /* first node of a line in this mode */
    uintptr_t w4;
    uintptr_t w5;
    uintptr_t w6;
    uintptr_t w7;
    const char *parent; /* name of the mode "exit" returns to */
    uintptr_t w9;
    uintptr_t w10;
    const char *desc;
    uint8_t flag1;
    uint8_t flag2;
    uint8_t pad[6];
    uintptr_t w13;
};

#ifdef __cplusplus
#define TECH_CLI_ENGINE_LAYOUT(cond, what) static_assert(cond, what)
#else
#define TECH_CLI_ENGINE_LAYOUT(cond, what) _Static_assert(cond, what)
#endif
TECH_CLI_ENGINE_LAYOUT(sizeof(cli_node) == 5 * sizeof(void *), "a node is five words");
TECH_CLI_ENGINE_LAYOUT(sizeof(cli_eol_rec) == 3 * sizeof(void *), "end-of-line: three words");
TECH_CLI_ENGINE_LAYOUT(sizeof(cli_test_rec) == 3 * sizeof(void *), "test record: three words");
TECH_CLI_ENGINE_LAYOUT(sizeof(cli_help_rec) == 4 * sizeof(void *), "help record: four words");
TECH_CLI_ENGINE_LAYOUT(sizeof(cli_keyword_rec) == 12 * sizeof(void *), "keyword: twelve words");
TECH_CLI_ENGINE_LAYOUT(sizeof(cli_mode) == 13 * sizeof(void *), "a mode is thirteen words");
#undef TECH_CLI_ENGINE_LAYOUT

/* ------------------------------------------------------------------------
 * Registration of the command tree
 *
 * Called by tech_client_init on its caller's thread, once per process, in
 * this order: the mode, its append points 520, 521 and 522, then commands
 * at 520 and 521. The library ignores the results. The records passed are
 * the library's static tables and stay valid for the life of the process.
 * ------------------------------------------------------------------------ */

/* Adds the mode described by mode (mode_debug_support, parent mode "exec"). */
int cli_add_mode(cli_mode *mode);
/* Makes num name the append point node; desc describes it. */
int cli_add_append_point(int num, cli_node *node, const char *desc);
/* Offers the command whose first node is node at append point num, which
 * an earlier cli_add_append_point has named. */
int cli_add_command(int num, cli_node *node, const char *desc);

/* ------------------------------------------------------------------------
 * Display output
 *
 * display is the display handle the library's caller passed in; the
 * library never looks inside it. Results are not examined.
 * ------------------------------------------------------------------------ */

/* Formats as printf and queues the text on the display. The library passes
 * either a banner format with one text, or "%s" with one piece of output of
 * at most 2048 bytes. */
int cli_printf_cdb(void *display, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
/* Writes what was queued on the display out to the user. */
int cli_flush_cdb(void *display);
/* Later output on the display is not paged (once, before a synchronous run
 * executes anything). */
int cli_page_all_cdb(void *display);

/* ------------------------------------------------------------------------
 * Command execution
 *
 * cmd ends in a carriage return ("enable\r") or a line feed (a command of a
 * list); path is the working path of "/mng/tech_support/.tech_cmd_path",
 * empty when the working directory could not be made. Both buffers are the
 * library's: the engine copies what it needs before the call returns.
 * ------------------------------------------------------------------------ */

/* Runs cmd before returning; its output is not delivered. zero is null.
 * A result below 0 means failure. Caller's thread (synchronous run). */
int cli_client_execute_cmd(const char *cmd, const char *path, void *zero);
/* Runs cmd and, before returning, calls cb(cb_arg, output, length) with
 * its output (cb_arg is the display handle). A result other than 0 means
 * failure. Caller's thread (synchronous run). */
int cli_client_execute_cmd_with_arg(const char *cmd, const char *path, cli_output_fn cb,
                                    void *cb_arg);
/* Queues cmd for the engine's lumo thread. A result of 0 or more means it
 * was accepted: the engine runs it on the lumo thread and then calls
 * cb(cb_arg, output, length) there exactly once; the callback may come
 * before this call has returned. A result below 0 means it was refused and
 * no callback will come. engine_arg is the chained run's engine argument,
 * passed through unchanged. Called from the thread that starts a chained
 * run ("enable\r") and from inside cb on the lumo thread (each next
 * command, as the callback's last act). */
int cli_client_execute_cmd_lumo_thread_with_arg(const char *cmd, const char *path, cli_output_fn cb,
                                                void *engine_arg, void *cb_arg);
/* Ends the engine thread's work for display; zero is 0. Called exactly once
 * per chained run that has a display handle, when the run ends: from the
 * starting thread when the run ends there, otherwise on the lumo thread. */
int cli_proc_thread_end(void *display, int zero);

/* ------------------------------------------------------------------------
 * Names the library's tables refer to
 * ------------------------------------------------------------------------ */

/* Node actions, called by the engine when it walks a node. The library's
 * nodes name the first four; test_expression_action is also called by the
 * library's own test-node actions, with their arguments unchanged, after
 * they have set ctx->test_name: it calls the test record's function with
 * ctx and goes on at the pass node on a nonzero result, else at the fail
 * node. */
int common_keyword_action(cli_parse_ctx *ctx, cli_node *node);
int eol_action(cli_parse_ctx *ctx, cli_node *node); /* runs the record's command */
int append_here_action(cli_parse_ctx *ctx, cli_node *node);
int help_string_action(cli_parse_ctx *ctx, cli_node *node);
int test_expression_action(cli_parse_ctx *ctx, cli_node *node);

/* Command functions of "exit" (to the parent mode) and "end" (to the top
 * mode), named in the library's end-of-line records. */
void comm_exit_command(void *arg);
void comm_end_command(void *arg);

/* Terminal node: "no alternative". The library only takes its address. */
extern cli_node Tno_alt;

#ifdef __cplusplus
}
#endif

#endif /* TECH_CLI_ENGINE_H */
