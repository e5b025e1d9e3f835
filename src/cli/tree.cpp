// Static tables of the debug-support mode: the mode record, its nodes and
// their argument records, as constinit data so that they are valid before
// any constructor runs. Nodes and the mode record stay writable: they are
// the engine's layout and it may link into them. The engine's names are
// weak references; in a process without an engine those words are null and
// nothing ever walks the tables.
//
// The tables follow the tree top-down, each argument record just before
// its node, in the order the engine walks them in mode debug_support:
//
//   mode_debug_support
//   help
//   "end" <cr>
//   | "exit" <cr>
//   | [520] "show" [521] test(mode is debug_support) "tech-support"
//           test(handler registered) "current-business" <cr> | [522]
//
// Every node is declared before this file (tech_cli.h, tree.h), so a node
// may name any other.
#include "cli/tree.h"

#include <cstdint>

#include "cli/current_business.h"
#include "runtime/export.h"
#include "runtime/wrappers.h"

namespace tech_cli {
namespace {

// Keyword texts; each record names its text twice by the same pointer.
constexpr const char kEnd[] = "end";
constexpr const char kExit[] = "exit";
constexpr const char kShow[] = "show";
constexpr const char kTechSupport[] = "tech-support";
constexpr const char kCurrentBusiness[] = "current-business";
constexpr const char kExitEndHelp[] = "Exit from Debug Support mode";

constexpr const char kDebugSupportPointName[] = "debug_support_extend_here";
constexpr const char kDebugSupportShowPointName[] = "debug_support_show_command_extend_here";
constexpr const char kShowTechSupportPointName[] = "show_tech_support_extend_here";

constexpr const char kTechSupportTestName[] = "testexp_show_tech_supprot_test";
constexpr const char kCurrentBusinessTestName[] = "testexp_show_current_business_test";

// A keyword record. The attribute words are the engine's and these are the
// values it expects; word 5 repeats word 4, and word 11 is the same text
// pointer as word 1.
constexpr cli_keyword_rec keyword(const char *text, const char *help, uintptr_t attr, uint32_t w7,
                                  uintptr_t w8, uintptr_t w9) {
    return {
        .text = text,
        .help = help,
        .w3 = 0,
        .attr = attr,
        .attr2 = attr,
        .w6 = 1,
        .w7_lo = w7,
        .w7_hi = 0,
        .w8 = w8,
        .w9 = w9,
        .w10 = 0,
        .text2 = text,
        .w12 = 1,
    };
}

constexpr cli_eol_rec eol(cli_command_fn func) {
    return {.one = 1, .func = func, .zero = 0};
}

// A node of the given kind; every reserved word is 0.
constexpr cli_node make_node(cli_node_action action, const void *arg, cli_node *match,
                             cli_node *alt) {
    return {.action = action, .arg = arg, .match = match, .alt = alt, .reserved = 0};
}

// An append point: commands are hung there by the engine, so its match link
// is Tno_alt and it has no alternative.
constexpr cli_node append_point(const char *name) {
    return make_node(append_here_action, name, &Tno_alt, nullptr);
}

}  // namespace

extern "C" {

TECH_CLI_DATA constinit cli_mode mode_debug_support = {
    .name = kDebugSupportModeName,
    .prompt = "(support)",
    .top = &Tdebug_support_help,
    .w4 = 0,
    .w5 = 0,
    .w6 = 0,
    .w7 = 0,
    .parent = "exec",
    .w9 = 0,
    .w10 = 0,
    .desc = "Debug mode",
    .flag1 = 1,
    .flag2 = 1,
    .pad = {},
    .w13 = 0,
};

static constinit const cli_help_rec kDebugSupportHelp = {
    .text = "Debug commands: \n", .one = 1, .w3 = 0, .w4 = 0};
constinit cli_node Tdebug_support_help =
    make_node(help_string_action, &kDebugSupportHelp, nullptr, &Tdebug_support_end);

// keyword(text, help, attribute, word 7, word 8, word 9)
static constinit const cli_keyword_rec kEndKw = keyword(kEnd, kExitEndHelp, 0x80, 0x42, 0x4db0, 0);
constinit cli_node Tdebug_support_end =
    make_node(common_keyword_action, &kEndKw, &Tdebug_support_end_eol, &Tdebug_support_exit);
static constinit const cli_eol_rec kEndEol = eol(comm_end_command);
constinit cli_node Tdebug_support_end_eol = make_node(eol_action, &kEndEol, nullptr, nullptr);

static constinit const cli_keyword_rec kExitKw =
    keyword(kExit, kExitEndHelp, 0x80, 0x42, 0x4db0, 0);
constinit cli_node Tdebug_support_exit = make_node(
    common_keyword_action, &kExitKw, &Tdebug_support_exit_eol, &Tdebug_support_extend_here);
static constinit const cli_eol_rec kExitEol = eol(comm_exit_command);
constinit cli_node Tdebug_support_exit_eol = make_node(eol_action, &kExitEol, nullptr, nullptr);

// Append point 520; the library hangs "show" here.
TECH_CLI_DATA constinit cli_node Tdebug_support_extend_here = append_point(kDebugSupportPointName);

static constinit const cli_keyword_rec kShowKw =
    keyword(kShow, "Show in Debug Support mode", 0x9e, 0xa, 0x4bb8, 0x20);
constinit cli_node Tdebug_support_show =
    make_node(common_keyword_action, &kShowKw, &Tdebug_support_show_command_extend_here, &Tno_alt);

// Append point 521; the library hangs the tech-support test here.
TECH_CLI_DATA constinit cli_node Tdebug_support_show_command_extend_here =
    append_point(kDebugSupportShowPointName);

static constinit const cli_test_rec kShowTechSupportTest = {
    .pass = &Tshow_tech_support, .fail = &Tno_alt, .test = tech_mode_is_debug_support};
TECH_CLI_DATA constinit cli_node Tshow_tech_supprot_test =
    make_node(testexp_show_tech_supprot_test, &kShowTechSupportTest, nullptr, &Tno_alt);

static constinit const cli_keyword_rec kTechSupportKw =
    keyword(kTechSupport, "Technology support command", 0x1e, 2, 0, 0);
constinit cli_node Tshow_tech_support =
    make_node(common_keyword_action, &kTechSupportKw, &Tshow_current_business_test, &Tno_alt);

static constinit const cli_test_rec kShowCurrentBusinessTest = {
    .pass = &Tshow_current_business,
    .fail = &Tshow_tech_support_extend_here,
    .test = tech_current_hb_registered};
TECH_CLI_DATA constinit cli_node Tshow_current_business_test =
    make_node(testexp_show_current_business_test, &kShowCurrentBusinessTest, nullptr, &Tno_alt);

static constinit const cli_keyword_rec kCurrentBusinessKw =
    keyword(kCurrentBusiness, "Current business command", 0xe, 2, 0, 0);
constinit cli_node Tshow_current_business =
    make_node(common_keyword_action, &kCurrentBusinessKw, &Tshow_current_business_eol,
              &Tshow_tech_support_extend_here);
static constinit const cli_eol_rec kShowCurrentBusinessEol = eol(tech_show_current_command);
constinit cli_node Tshow_current_business_eol =
    make_node(eol_action, &kShowCurrentBusinessEol, nullptr, nullptr);

// Append point 522, after "show tech-support": for other modules only.
TECH_CLI_DATA constinit cli_node Tshow_tech_support_extend_here =
    append_point(kShowTechSupportPointName);

}  // extern "C"

int tech_current_hb_registered(cli_parse_ctx *) {
    return current_hb() != nullptr ? 1 : 0;
}

int tech_mode_is_debug_support(cli_parse_ctx *ctx) {
    if (ctx == nullptr || ctx->mode == nullptr)
        return 0;
    return compare_text(ctx->mode->name, kDebugSupportModeName) == 0 ? 1 : 0;
}

int testexp_show_current_business_test(cli_parse_ctx *ctx, cli_node *node) {
    ctx->test_name = kCurrentBusinessTestName;
    return test_expression_action(ctx, node);
}

int testexp_show_tech_supprot_test(cli_parse_ctx *ctx, cli_node *node) {
    ctx->test_name = kTechSupportTestName;
    return test_expression_action(ctx, node);
}

}  // namespace tech_cli
