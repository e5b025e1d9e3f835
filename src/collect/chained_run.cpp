// Chained collection run: the commands are submitted one at a time to the
// engine's lumo thread, each callback printing the previous output and
// submitting the next command with itself as callback. Progress lives in
// the entries' executed flags; the run record travels as the callback
// argument and is freed by whichever call ends the run.
#include <array>
#include <cstring>

#include "collect/run.h"
#include "engine/engine.h"
#include "engine/engine_check.h"
#include "runtime/debug_log.h"
#include "runtime/export.h"
#include "runtime/record_lines.h"
#include "runtime/working_path.h"
#include "runtime/wrappers.h"

namespace tech_cli {

namespace {

constexpr const char kArgInitFunc[] = "tech_client_arg_init";
constexpr const char kStartFunc[] = "tech_client_execute_cmd_lumo_thread";
constexpr const char kCallbackFunc[] = "tech_client_show_result_lumo_thread";

tech_client_arg *arg_init(void *engine_arg, void *display, const char *const *cmds) {
    if (engine_arg == nullptr || display == nullptr || cmds == nullptr) {
        debug_log(kFailedInFunc, kArgInitFunc, record_line::kArgInitArgs);
        return nullptr;
    }
    auto *record = static_cast<tech_client_arg *>(allocate_zeroed(sizeof(tech_client_arg)));
    if (record == nullptr) {
        debug_log(kFailedInFunc, kArgInitFunc, record_line::kArgInitRecord);
        return nullptr;
    }
    auto *list = static_cast<tech_cmd_list *>(allocate_zeroed(sizeof(tech_cmd_list)));
    if (list == nullptr) {
        debug_log(kFailedInFunc, kArgInitFunc, record_line::kArgInitList);
        free_block(record);
        return nullptr;
    }
    reg_cmdlist(list);
    regcmd(list, cmds);
    record->cmd_list = list;
    record->display = display;
    record->engine_arg = engine_arg;
    return record;
}

void arg_exit(tech_client_arg *record) {
    if (record == nullptr) {
        return;
    }
    if (record->cmd_list != nullptr) {
        unreg_cmdlist(record->cmd_list);
        free_block(record->cmd_list);
        record->cmd_list = nullptr;
    }
    free_block(record);
}

// Hands a command to the lumo thread with the working path. On success the
// callback owns the record from here on, and may already have freed it.
int submit(const char *cmd, void *engine_arg, tech_client_arg *record) {
    const PathBuffer path = working_path(kCmdPathName);
    return cli_client_execute_cmd_lumo_thread_with_arg(
        cmd, path.data(), tech_client_show_result_lumo_thread, engine_arg, record);
}

void end_run(tech_client_arg *record, void *display) {
    arg_exit(record);
    cli_proc_thread_end(display, 0);
}

void start(void *engine_arg, void *display, const char *const *cmds) {
    if (display == nullptr) {
        // No display to signal the end for: nothing is started.
        debug_log(kFailedInFunc, kStartFunc, record_line::kStartDisplay);
        return;
    }
    tech_client_arg *record = nullptr;
    if (engine_arg == nullptr || cmds == nullptr) {
        debug_log(kFailedInFunc, kStartFunc, record_line::kStartArgs);
    } else if ((record = arg_init(engine_arg, display, cmds)) == nullptr) {
        debug_log(kFailedInFunc, kStartFunc, record_line::kStartRecord);
    } else {
        std::array<char, kCmdBufSize> cmd{};
        std::memcpy(cmd.data(), kEnableCmd, sizeof(kEnableCmd));
        if (submit(cmd.data(), engine_arg, record) >= 0) {
            return;  // the record is the callback's now: not touched again
        }
        debug_log("tech-cli-lib: %s fail to execute %s.\r\n", kStartFunc, cmd.data());
    }
    end_run(record, display);
}

tech_cmd_node *first_pending(tech_cmd_list *list) {
    for (tech_cmd_list *link = list->next; link != list; link = link->next) {
        if (as_node(link)->executed == 0) {
            return as_node(link);
        }
    }
    return nullptr;
}

void on_result(void *arg, const char *text, int len) {
    auto *record = static_cast<tech_client_arg *>(arg);
    if (record == nullptr || record->cmd_list == nullptr || record->display == nullptr ||
        record->engine_arg == nullptr) {
        debug_log(kFailedInFunc, kCallbackFunc, record_line::kCallbackRecord);
        return;
    }
    tech_cmd_list *list = record->cmd_list;
    void *display = record->display;
    void *engine_arg = record->engine_arg;

    if (len > 0) {
        show_result(display, text, len);
        cli_flush_cdb(display);
    }

    tech_cmd_node *node = first_pending(list);
    if (node == nullptr) {
        // Every normal end is recorded in the log, in the failure format.
        debug_log(kFailedInFunc, kCallbackFunc, record_line::kCallbackDone);
        end_run(record, display);
        return;
    }
    // Taken once, whether or not its submission succeeds.
    node->executed = 1;

    std::array<char, kCmdBufSize> cmd{};
    std::memcpy(cmd.data(), node->cmd, kCmdBufSize);
    cmd.back() = '\0';
    print_banner(display, cmd.data());
    cli_flush_cdb(display);

    if (submit(cmd.data(), engine_arg, record) >= 0) {
        return;  // the record is the next callback's now: not touched again
    }
    debug_log("tech-cli-lib: fail in func: %s, line: %d\n", kCallbackFunc,
              record_line::kCallbackSubmit);
    end_run(record, display);
}

}  // namespace

// Without a complete host engine (none, or one that lacks a name the library
// uses) the start and the callback return at once and log nothing; the
// record functions need no engine and work as everywhere.
void start_with_engine(void *engine_arg, void *display, const char *const *cmds) {
    if (engine_complete()) {
        start(engine_arg, display, cmds);
    }
}

void result_with_engine(void *record, const char *text, int32_t len) {
    if (engine_complete()) {
        on_result(record, text, len);
    }
}

}  // namespace tech_cli

TECH_CLI_API void tech_client_execute_cmd_lumo_thread(void *engine_arg, void *display,
                                                      const char *const *cmds) {
    tech_cli::start_with_engine(engine_arg, display, cmds);
}

TECH_CLI_API void tech_client_show_result_lumo_thread(void *record, const char *text, int32_t len) {
    tech_cli::result_with_engine(record, text, len);
}

TECH_CLI_API tech_client_arg *tech_client_arg_init(void *engine_arg, void *display,
                                                   const char *const *cmds) {
    return tech_cli::arg_init(engine_arg, display, cmds);
}

TECH_CLI_API void tech_client_arg_exit(tech_client_arg *record) {
    tech_cli::arg_exit(record);
}
