// What the library needs of the host CLI engine: its operations, the output
// callback, the parse-node and record layouts the command tree is built
// from, the parse-context fields the library touches, the node actions and
// command functions the tables name, and the terminal node Tno_alt.
//
// The product library never defines any of these. Its references are weak,
// so a daemon that only registers can load the library in a process that
// has no engine: there every name below resolves to null, and the CLI entry
// points check engine_present() before they call into it. The stand-in
// engine (hostsim/engine) defines TECH_CLI_ENGINE_IMPL before including
// this header so that its definitions are ordinary strong ones.
#pragma once

#include <cstdint>

#ifdef TECH_CLI_ENGINE_IMPL
#define TECH_CLI_ENGINE_REF
#else
#define TECH_CLI_ENGINE_REF __attribute__((weak))
#endif

extern "C" {

struct cli_node;
struct cli_mode;

// What the engine hands to node actions and test functions. The engine may
// keep more after these two fields; the library reads mode and writes
// test_name, nothing else.
struct cli_parse_ctx {
    const cli_mode *mode;   // current mode record; its first word is the name
    const char *test_name;  // set by the library's test wrappers
};

using cli_node_action = int (*)(cli_parse_ctx *ctx, cli_node *node);
using cli_output_fn = void (*)(void *arg, const char *text, int32_t len);
using cli_command_fn = void (*)(void *arg);
using cli_test_fn = int (*)(cli_parse_ctx *ctx);

// A parse node: five pointer-sized words.
struct cli_node {
    cli_node_action action;
    const void *arg;  // keyword, end-of-line, test or help record; an append point's name
    cli_node *match;  // where parsing goes on after a match; an append point's commands
    cli_node *alt;    // tried instead of this node at the same position
    uintptr_t reserved;
};
static_assert(sizeof(cli_node) == 5 * sizeof(void *));

// End-of-line record: 1, the command function, 0.
struct cli_eol_rec {
    uintptr_t one;
    cli_command_fn func;
    uintptr_t zero;
};
static_assert(sizeof(cli_eol_rec) == 3 * sizeof(void *));

// Test record: node on a nonzero result, node on 0, the test function.
struct cli_test_rec {
    cli_node *pass;
    cli_node *fail;
    cli_test_fn test;
};
static_assert(sizeof(cli_test_rec) == 3 * sizeof(void *));

// Help record: the text, 1, 0, 0.
struct cli_help_rec {
    const char *text;
    uintptr_t one;
    uintptr_t w3;
    uintptr_t w4;
};
static_assert(sizeof(cli_help_rec) == 4 * sizeof(void *));

// Keyword record, twelve words. The attribute words are the engine's; the
// library only stores the values its tables give.
struct cli_keyword_rec {
    const char *text;
    const char *help;
    uintptr_t w3;
    uintptr_t attr;
    uintptr_t attr2;  // equal to attr
    uintptr_t w6;
    uint32_t w7_lo;
    uint32_t w7_hi;
    uintptr_t w8;
    uintptr_t w9;
    uintptr_t w10;
    const char *text2;  // the keyword text again
    uintptr_t w12;
};
static_assert(sizeof(cli_keyword_rec) == 12 * sizeof(void *));

// Mode record, thirteen words.
struct cli_mode {
    const char *name;
    const char *prompt;
    cli_node *top;
    uintptr_t w4;
    uintptr_t w5;
    uintptr_t w6;
    uintptr_t w7;
    const char *parent;
    uintptr_t w9;
    uintptr_t w10;
    const char *desc;
    uint8_t flag1;
    uint8_t flag2;
    uint8_t pad[6];
    uintptr_t w13;
};
static_assert(sizeof(cli_mode) == 13 * sizeof(void *));

// Operations.
TECH_CLI_ENGINE_REF int cli_add_mode(cli_mode *mode);
TECH_CLI_ENGINE_REF int cli_add_append_point(int num, cli_node *node, const char *desc);
TECH_CLI_ENGINE_REF int cli_add_command(int num, cli_node *node, const char *desc);
TECH_CLI_ENGINE_REF int cli_printf_cdb(void *display, const char *fmt, ...);
TECH_CLI_ENGINE_REF int cli_flush_cdb(void *display);
TECH_CLI_ENGINE_REF int cli_page_all_cdb(void *display);
TECH_CLI_ENGINE_REF int cli_client_execute_cmd(const char *cmd, const char *path, void *zero);
TECH_CLI_ENGINE_REF int cli_client_execute_cmd_with_arg(const char *cmd, const char *path,
                                                        cli_output_fn cb, void *cb_arg);
TECH_CLI_ENGINE_REF int cli_client_execute_cmd_lumo_thread_with_arg(const char *cmd,
                                                                    const char *path,
                                                                    cli_output_fn cb,
                                                                    void *engine_arg, void *cb_arg);
TECH_CLI_ENGINE_REF int cli_proc_thread_end(void *display, int zero);

// Node actions named by the tables and called by the test wrappers.
TECH_CLI_ENGINE_REF int common_keyword_action(cli_parse_ctx *ctx, cli_node *node);
TECH_CLI_ENGINE_REF int eol_action(cli_parse_ctx *ctx, cli_node *node);
TECH_CLI_ENGINE_REF int append_here_action(cli_parse_ctx *ctx, cli_node *node);
TECH_CLI_ENGINE_REF int help_string_action(cli_parse_ctx *ctx, cli_node *node);
TECH_CLI_ENGINE_REF int test_expression_action(cli_parse_ctx *ctx, cli_node *node);

// Command functions of "exit" and "end".
TECH_CLI_ENGINE_REF void comm_exit_command(void *arg);
TECH_CLI_ENGINE_REF void comm_end_command(void *arg);

// Terminal node: no alternative.
TECH_CLI_ENGINE_REF extern cli_node Tno_alt;

}  // extern "C"

namespace tech_cli {

// True when the process has a host engine: the weak references resolved.
// In the engine itself the names are strong definitions, always present.
#ifdef TECH_CLI_ENGINE_IMPL
inline bool engine_present() {
    return true;
}
#else
inline bool engine_present() {
    return &cli_add_mode != nullptr;
}
#endif

}  // namespace tech_cli
