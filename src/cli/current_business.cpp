// The current-business hook. g_tech_show_current_hb is exported data that
// tech_reg_status_func may replace on any thread while the engine's threads
// walk the tree, so every access is a single atomic load or store.
#include "cli/current_business.h"

#include <atomic>

#include "runtime/debug_log.h"
#include "runtime/export.h"
#include "runtime/process_identity.h"

extern "C" {
__attribute__((visibility("default"))) constinit tech_current_hb_fn g_tech_show_current_hb =
    nullptr;
}

namespace tech_cli {
namespace {

constexpr const char kRegStatusFmt[] = "tech-cli-lib(%d: %s): tech reg status func %p.\r\n";

std::atomic_ref<tech_current_hb_fn> hook() {
    return std::atomic_ref<tech_current_hb_fn>(g_tech_show_current_hb);
}

}  // namespace

tech_current_hb_fn current_hb() {
    return hook().load(std::memory_order_acquire);
}

void reg_status_func(tech_current_hb_fn handler) {
    debug_log(kRegStatusFmt, current_pid(), client_name(), reinterpret_cast<void *>(handler));
    hook().store(handler, std::memory_order_release);
}

void show_current_command(void *arg) {
    // One read: the handler called is the one that was tested.
    if (tech_current_hb_fn handler = current_hb())
        handler(arg);
}

}  // namespace tech_cli

TECH_CLI_API void tech_reg_status_func(tech_current_hb_fn handler) {
    tech_cli::reg_status_func(handler);
}

TECH_CLI_API void tech_show_current_command(void *arg) {
    tech_cli::show_current_command(arg);
}
