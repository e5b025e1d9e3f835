// Static tables of the debug-support mode: nodes, their argument records
// and the mode record, as constinit data so that they are valid before any
// constructor runs. Nodes and the mode record stay writable: they belong to
// the engine's layout and it may link into them. The engine's names are weak
// references; in a process without an engine those words are null and
// nothing ever walks the tables.
//
// Each node refers only to nodes defined above it, so no forward
// declarations are needed. The tree as walked in mode debug_support:
//
//   help -> "end" <cr> | "exit" <cr> | [520: "show" [521: test(mode is
//   debug_support) "tech-support" test(handler registered) "current-business"
//   <cr> | [522] ]]
#include "cli/tree.h"

#include "cli/current_business.h"
#include "export.h"

namespace tech_cli {
namespace {

// Keyword texts; each record names its text twice by the same pointer.
constexpr const char kCurrentBusiness[] = "current-business";
constexpr const char kTechSupport[] = "tech-support";
constexpr const char kShow[] = "show";
constexpr const char kExit[] = "exit";
constexpr const char kEnd[] = "end";
constexpr const char kExitEndHelp[] = "Exit from Debug Support mode";

constexpr const char kShowTechSupportPointName[] = "show_tech_support_extend_here";
constexpr const char kDebugSupportShowPointName[] = "debug_support_show_command_extend_here";
constexpr const char kDebugSupportPointName[] = "debug_support_extend_here";

constexpr const char kCurrentBusinessTestName[] = "testexp_show_current_business_test";
constexpr const char kTechSupportTestName[] = "testexp_show_tech_supprot_test";

constexpr const char kDebugHelp[] = "Debug commands: \n";
constexpr const char kExecModeName[] = "exec";

constinit const cli_eol_rec kShowCurrentBusinessEol = {
    .one = 1, .func = tech_show_current_command, .zero = 0};
constinit const cli_eol_rec kExitEol = {.one = 1, .func = comm_exit_command, .zero = 0};
constinit const cli_eol_rec kEndEol = {.one = 1, .func = comm_end_command, .zero = 0};

constinit const cli_help_rec kDebugSupportHelp = {.text = kDebugHelp, .one = 1, .w3 = 0, .w4 = 0};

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

// keyword(text, help, attribute, word 7, word 8, word 9)
constinit const cli_keyword_rec kCurrentBusinessKw =
    keyword(kCurrentBusiness, "Current business command", 0xe, 2, 0, 0);
constinit const cli_keyword_rec kTechSupportKw =
    keyword(kTechSupport, "Technology support command", 0x1e, 2, 0, 0);
constinit const cli_keyword_rec kShowKw =
    keyword(kShow, "Show in Debug Support mode", 0x9e, 0xa, 0x4bb8, 0x20);
constinit const cli_keyword_rec kExitKw = keyword(kExit, kExitEndHelp, 0x80, 0x42, 0x4db0, 0);
constinit const cli_keyword_rec kEndKw = keyword(kEnd, kExitEndHelp, 0x80, 0x42, 0x4db0, 0);

}  // namespace
}  // namespace tech_cli

// The test records name nodes defined further down; they are declared here.
namespace tech_cli {
namespace {
extern const cli_test_rec kShowCurrentBusinessTest;
extern const cli_test_rec kShowTechSupportTest;
}  // namespace
}  // namespace tech_cli

extern "C" {
__attribute__((visibility("default"))) constinit cli_node Tshow_tech_support_extend_here = {
    .action = append_here_action,
    .arg = tech_cli::kShowTechSupportPointName,
    .match = &Tno_alt,
    .alt = nullptr,
    .reserved = 0,
};
}

namespace tech_cli {

constinit cli_node Tshow_current_business_eol = {
    .action = eol_action,
    .arg = &kShowCurrentBusinessEol,
    .match = nullptr,
    .alt = nullptr,
    .reserved = 0,
};

constinit cli_node Tshow_current_business = {
    .action = common_keyword_action,
    .arg = &kCurrentBusinessKw,
    .match = &Tshow_current_business_eol,
    .alt = &Tshow_tech_support_extend_here,
    .reserved = 0,
};

namespace {
constinit const cli_test_rec kShowCurrentBusinessTest = {
    .pass = &Tshow_current_business,
    .fail = &Tshow_tech_support_extend_here,
    .test = tech_current_hb_registered,
};
}  // namespace

}  // namespace tech_cli

extern "C" {
__attribute__((visibility("default"))) constinit cli_node Tshow_current_business_test = {
    .action = tech_cli::testexp_show_current_business_test,
    .arg = &tech_cli::kShowCurrentBusinessTest,
    .match = nullptr,
    .alt = &Tno_alt,
    .reserved = 0,
};
}

namespace tech_cli {

constinit cli_node Tshow_tech_support = {
    .action = common_keyword_action,
    .arg = &kTechSupportKw,
    .match = &Tshow_current_business_test,
    .alt = &Tno_alt,
    .reserved = 0,
};

namespace {
constinit const cli_test_rec kShowTechSupportTest = {
    .pass = &Tshow_tech_support,
    .fail = &Tno_alt,
    .test = tech_mode_is_debug_support,
};
}  // namespace

}  // namespace tech_cli

extern "C" {
__attribute__((visibility("default"))) constinit cli_node Tshow_tech_supprot_test = {
    .action = tech_cli::testexp_show_tech_supprot_test,
    .arg = &tech_cli::kShowTechSupportTest,
    .match = nullptr,
    .alt = &Tno_alt,
    .reserved = 0,
};

__attribute__((
    visibility("default"))) constinit cli_node Tdebug_support_show_command_extend_here = {
    .action = append_here_action,
    .arg = tech_cli::kDebugSupportShowPointName,
    .match = &Tno_alt,
    .alt = nullptr,
    .reserved = 0,
};
}

namespace tech_cli {

constinit cli_node Tdebug_support_show = {
    .action = common_keyword_action,
    .arg = &kShowKw,
    .match = &Tdebug_support_show_command_extend_here,
    .alt = &Tno_alt,
    .reserved = 0,
};

}  // namespace tech_cli

extern "C" {
__attribute__((visibility("default"))) constinit cli_node Tdebug_support_extend_here = {
    .action = append_here_action,
    .arg = tech_cli::kDebugSupportPointName,
    .match = &Tno_alt,
    .alt = nullptr,
    .reserved = 0,
};
}

namespace tech_cli {

constinit cli_node Tdebug_support_exit_eol = {
    .action = eol_action,
    .arg = &kExitEol,
    .match = nullptr,
    .alt = nullptr,
    .reserved = 0,
};

constinit cli_node Tdebug_support_exit = {
    .action = common_keyword_action,
    .arg = &kExitKw,
    .match = &Tdebug_support_exit_eol,
    .alt = &Tdebug_support_extend_here,
    .reserved = 0,
};

constinit cli_node Tdebug_support_end_eol = {
    .action = eol_action,
    .arg = &kEndEol,
    .match = nullptr,
    .alt = nullptr,
    .reserved = 0,
};

constinit cli_node Tdebug_support_end = {
    .action = common_keyword_action,
    .arg = &kEndKw,
    .match = &Tdebug_support_end_eol,
    .alt = &Tdebug_support_exit,
    .reserved = 0,
};

constinit cli_node Tdebug_support_help = {
    .action = help_string_action,
    .arg = &kDebugSupportHelp,
    .match = nullptr,
    .alt = &Tdebug_support_end,
    .reserved = 0,
};

}  // namespace tech_cli

extern "C" {
__attribute__((visibility("default"))) constinit cli_mode mode_debug_support = {
    .name = tech_cli::kDebugSupportModeName,
    .prompt = "(support)",
    .top = &tech_cli::Tdebug_support_help,
    .w4 = 0,
    .w5 = 0,
    .w6 = 0,
    .w7 = 0,
    .parent = tech_cli::kExecModeName,
    .w9 = 0,
    .w10 = 0,
    .desc = "Debug mode",
    .flag1 = 1,
    .flag2 = 1,
    .pad = {},
    .w13 = 0,
};
}

namespace tech_cli {

int tech_current_hb_registered(cli_parse_ctx *) {
    return current_hb() != nullptr ? 1 : 0;
}

int tech_mode_is_debug_support(cli_parse_ctx *ctx) {
    if (ctx == nullptr || ctx->mode == nullptr)
        return 0;
    return tech_cli_strcmp(ctx->mode->name, kDebugSupportModeName) == 0 ? 1 : 0;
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
