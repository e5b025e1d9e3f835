// The debug-support mode's command tree: static node tables the engine
// walks, and the test functions and test-node actions they name. The
// exported nodes and the mode record are declared in tech_cli.h; the other
// nodes here. Every node has C language linkage, like the exported ones,
// so that the tables are defined in one block; only the exported ones
// leave the library.
#pragma once

#include "engine/engine.h"
#include "tech_cli.h"

namespace tech_cli {

inline constexpr const char kDebugSupportModeName[] = "debug_support";

extern "C" {
extern cli_node Tdebug_support_help;
extern cli_node Tdebug_support_end;
extern cli_node Tdebug_support_end_eol;
extern cli_node Tdebug_support_exit;
extern cli_node Tdebug_support_exit_eol;
extern cli_node Tdebug_support_show;
extern cli_node Tshow_tech_support;
extern cli_node Tshow_current_business;
extern cli_node Tshow_current_business_eol;
}

// Test functions of the two test nodes: 1 or 0.
int tech_current_hb_registered(cli_parse_ctx *ctx);
int tech_mode_is_debug_support(cli_parse_ctx *ctx);

// Actions of the two test nodes: name the test in the parse context, then
// hand the call to the engine's test_expression_action unchanged.
int testexp_show_current_business_test(cli_parse_ctx *ctx, cli_node *node);
int testexp_show_tech_supprot_test(cli_parse_ctx *ctx, cli_node *node);

}  // namespace tech_cli
