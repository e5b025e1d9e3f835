// Tech-support collections, hung below "show tech-support" at append point
// 522: the shell's own commands followed by every command the collector
// holds, each output under its banner. "sync" runs them in the session's
// thread; "chained" hands them one by one to the engine's lumo thread and
// waits for that run's end on the session's display.
#include <cstdint>

#include "collector_store.h"
#include "hostsim.h"
#include "shell.h"
#include "tech_cli.h"

namespace techsh {

namespace {

constexpr int kCollectionAppendPoint = 522;

// A chained run of a few dozen local commands ends well within this; past
// it the shell gives the prompt back rather than hang.
constexpr int kChainedWaitMs = 30000;

std::vector<std::string> collection_commands() {
    std::vector<std::string> cmds = own_commands();
    for (std::string &c : read_collector_store().commands) {
        cmds.push_back(std::move(c));
    }
    return cmds;
}

void collect_sync(hs_exec *ex, void *) {
    hs_display *display = hs_exec_display(ex);
    if (display == nullptr) {
        hs_out_printf(ex, "%% a collection needs a session display\n");
        return;
    }
    tech_cmd_list list;
    tech_reg_cmdlist(&list);
    std::size_t added = 0;
    for (const std::string &c : collection_commands()) {
        added += tech_client_add_cmd(&list, c.data(), static_cast<int32_t>(c.size())) != nullptr;
    }
    tech_client_execute_cmd(display, &list);
    tech_unreg_cmdlist(&list);
    hs_out_printf(ex, "\n[tech-support: %zu commands collected]\n", added);
}

void collect_chained(hs_exec *ex, void *) {
    hs_display *display = hs_exec_display(ex);
    hs_session *session = hs_exec_session(ex);
    if (display == nullptr || session == nullptr) {
        hs_out_printf(ex, "%% a collection needs a session display\n");
        return;
    }
    std::vector<std::string> cmds = collection_commands();
    std::vector<const char *> argv;
    for (const std::string &c : cmds) {
        argv.push_back(c.c_str());
    }
    argv.push_back(nullptr);
    std::size_t ends = hs_display_count(display, HS_EV_THREAD_END);
    // The run copies the commands before it returns; the display must stay
    // until its thread end, so wait for it before giving the prompt back.
    tech_client_execute_cmd_lumo_thread(session, display, argv.data());
    if (hs_display_wait_thread_end(display, ends + 1, kChainedWaitMs) != 0) {
        hs_out_printf(ex, "\n%% the chained collection did not end within %d s\n",
                      kChainedWaitMs / 1000);
        return;
    }
    hs_out_printf(ex, "\n[tech-support: chained run ended]\n");
}

}  // namespace

void register_collection_commands() {
    hs_define_at(kCollectionAppendPoint, "sync",
                 "Collect every tech-support command now, in this session", collect_sync, nullptr);
    hs_define_at(kCollectionAppendPoint, "chained",
                 "Collect every tech-support command on the engine's worker thread",
                 collect_chained, nullptr);
}

}  // namespace techsh
