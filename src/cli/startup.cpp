// Library start-up in the management CLI process: the process name, the
// one-time registration of the debug-support mode and its command tree.
#include <cstdint>

#include "cli/tree.h"
#include "engine/engine.h"
#include "engine/engine_check.h"
#include "runtime/debug_log.h"
#include "runtime/export.h"
#include "runtime/process_identity.h"

namespace tech_cli {
namespace {

constexpr const char kInitedFmt[] = "tech-cli-lib(%d: %s): tech lib inited.\r\n";
constexpr const char kEngineLacksFmt[] = "tech-cli-lib: host CLI engine lacks %s.\r\n";
// The repeated-start record spells the prefix with an underscore; log
// readers match on it as it is.
constexpr const char kReinitFmt[] = "tech-cli_lib(%d: %s): tech lib has been inited.\r\n";

// Append points of the debug-support mode, and their descriptions.
constexpr int kDebugSupportPoint = 520;
constexpr int kDebugSupportShowPoint = 521;
constexpr int kShowTechSupportPoint = 522;

// Written only by tech_client_init, which the process calls from one thread.
constinit bool tech_client_inited = false;

}  // namespace

void lib_cmd_init() {
    // A process without an engine (a daemon) has nothing to register with;
    // one whose engine lacks a name the library uses gets nothing either,
    // and is told which name, rather than a call to a null address later.
    if (const char *missing = first_missing_engine_name()) {
        debug_log(kEngineLacksFmt, missing);
        return;
    }
    cli_add_mode(&mode_debug_support);
    cli_add_append_point(kDebugSupportPoint, &Tdebug_support_extend_here,
                         "cfg debug support cmd append");
    cli_add_append_point(kDebugSupportShowPoint, &Tdebug_support_show_command_extend_here,
                         "cfg debug support show cmd append");
    cli_add_append_point(kShowTechSupportPoint, &Tshow_tech_support_extend_here,
                         "cfg show tech-support cmd append");
    cli_add_command(kDebugSupportPoint, &Tdebug_support_show, "debug support show cmds");
    cli_add_command(kDebugSupportShowPoint, &Tshow_tech_supprot_test, "show tech-support cmds");
}

int32_t client_init(const char *name) {
    set_client_name(name);
    const int32_t pid = current_pid();
    if (tech_client_inited) {
        debug_log(kReinitFmt, pid, client_name());
        return -1;
    }
    debug_log(kInitedFmt, pid, client_name());
    lib_cmd_init();
    tech_client_inited = true;
    return 0;
}

}  // namespace tech_cli

TECH_CLI_API int32_t tech_client_init(const char *name) {
    return tech_cli::client_init(name);
}

TECH_CLI_API void tech_lib_cmd_init(void) {
    tech_cli::lib_cmd_init();
}
