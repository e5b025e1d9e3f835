// Command lists: filling, searching and emptying a list, and the
// normalisation every stored or registered command text goes through.
#include "collect/cmd_list.h"

#include <cerrno>
#include <cstring>

#include "runtime/debug_log.h"
#include "runtime/export.h"
#include "runtime/record_lines.h"
#include "runtime/wrappers.h"

namespace tech_cli {

namespace {

constexpr const char kAddCmdFunc[] = "tech_client_add_cmd";

}  // namespace

void reg_cmdlist(tech_cmd_list *list) {
    if (list == nullptr) {
        return;
    }
    tech_list_init(list);
}

void unreg_cmdlist(tech_cmd_list *list) {
    if (list == nullptr) {
        return;
    }
    tech_cmd_list *link = list->next;
    while (link != list) {
        tech_cmd_list *next = link->next;
        tech_list_del_init(link);
        free_block(link);
        link = next;
    }
}

bool find_cmd(tech_cmd_list *list, const char *cmd) {
    if (list == nullptr || cmd == nullptr) {
        return false;
    }
    for (tech_cmd_list *link = list->next; link != list; link = link->next) {
        if (compare_text(as_node(link)->cmd, cmd) == 0) {
            return true;
        }
    }
    return false;
}

tech_cmd_node *add_cmd(tech_cmd_list *list, const char *cmd, int len) {
    if (list == nullptr || cmd == nullptr || len < kCmdMinLen || len > kCmdMaxLen) {
        debug_log("tech-cli-lib: %s cmd is not available, len: %d.\r\n", kAddCmdFunc, len);
        return nullptr;
    }
    auto *node = static_cast<tech_cmd_node *>(allocate_zeroed(sizeof(tech_cmd_node)));
    if (node == nullptr) {
        debug_log("tech-cli-lib: %s malloc fail, err: %s.\r\n", kAddCmdFunc, std::strerror(errno));
        return nullptr;
    }
    // Exactly len bytes: a NUL among them ends the text, the zero fill
    // terminates it otherwise.
    std::memcpy(node->cmd, cmd, static_cast<std::size_t>(len));
    construct_cmd(node->cmd);

    if (library_lock() != 0) {
        debug_log("tech-cli-lib: fail to tech_lock in func: %s, line: %d.\r\n", kAddCmdFunc,
                  record_line::kAddCmdLock);
        free_block(node);
        return nullptr;
    }
    // The search and the insertion are one step under the lock, so threads
    // adding the same text store it once.
    tech_cmd_node *result = nullptr;
    if (find_cmd(list, node->cmd)) {
        debug_log("tech-cli-lib: %s cmd already existed, len: %d, cmd: %s.\n", kAddCmdFunc, len,
                  node->cmd);
        free_block(node);
    } else {
        tech_list_add_tail(as_link(node), list);
        debug_log("tech-cli-lib: %s add cmd: %s.\n", kAddCmdFunc, node->cmd);
        result = node;
    }
    library_unlock();
    return result;
}

void regcmd(tech_cmd_list *list, const char *const *cmds) {
    if (cmds == nullptr) {
        return;
    }
    for (const char *const *p = cmds; *p != nullptr; ++p) {
        add_cmd(list, *p, text_length(*p));
    }
}

// One pass: a missing final LF is added, then a final CR LF becomes LF. So
// a lone final CR turns into LF, and CR CR ends as CR LF. The buffer must
// hold two bytes more than the text.
void construct_cmd(char *cmd) {
    int n = text_length(cmd);
    if (n == 0) {
        debug_log("tech-cli-lib: failed in func: %s, line: %d.\n", "tech_cli_construct_cmd",
                  record_line::kConstructEmpty);
        return;
    }
    if (cmd[n - 1] != '\n') {
        cmd[n] = '\n';
        cmd[n + 1] = '\0';
        ++n;
    }
    if (n >= 2 && cmd[n - 2] == '\r') {
        cmd[n - 2] = '\n';
        cmd[n - 1] = '\0';
    }
}

}  // namespace tech_cli

TECH_CLI_API void tech_reg_cmdlist(tech_cmd_list *list) {
    tech_cli::reg_cmdlist(list);
}

TECH_CLI_API void tech_unreg_cmdlist(tech_cmd_list *list) {
    tech_cli::unreg_cmdlist(list);
}

TECH_CLI_API int32_t tech_client_find_cmd(tech_cmd_list *list, const char *cmd) {
    return tech_cli::find_cmd(list, cmd) ? 1 : 0;
}

TECH_CLI_API tech_cmd_node *tech_client_add_cmd(tech_cmd_list *list, const char *cmd, int32_t len) {
    return tech_cli::add_cmd(list, cmd, len);
}

TECH_CLI_API void tech_client_regcmd(tech_cmd_list *list, const char *const *cmds) {
    tech_cli::regcmd(list, cmds);
}

TECH_CLI_API void tech_cli_construct_cmd(char *cmd) {
    tech_cli::construct_cmd(cmd);
}
