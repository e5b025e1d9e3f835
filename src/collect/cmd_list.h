// Command lists: a sentinel-headed circular doubly linked list of command
// texts, and the limits of a command text. The primitives below never
// special-case the head: an empty list is a head that points to itself.
//
// Links are only ever read and written through the tech_cmd_list view; an
// entry's own fields (executed, cmd) through the tech_cmd_node view. The
// node's link pair comes first, so the two addresses are the same.
#pragma once

#include <cstddef>

#include "tech_cli.h"

namespace tech_cli {

// A caller gives 2 to 512 bytes; normalisation may add one line feed.
inline constexpr int kCmdMinLen = 2;
inline constexpr int kCmdMaxLen = 512;
inline constexpr std::size_t kCmdBufSize = TECH_CMD_TEXT_SIZE;
static_assert(kCmdBufSize == kCmdMaxLen + 2, "room for an added line feed and the NUL");

inline void tech_list_init(tech_cmd_list *link) {
    link->next = link;
    link->prev = link;
}

inline void tech_list_add_tail(tech_cmd_list *entry, tech_cmd_list *head) {
    tech_cmd_list *last = head->prev;
    head->prev = entry;
    entry->next = head;
    entry->prev = last;
    last->next = entry;
}

inline void tech_list_del_init(tech_cmd_list *entry) {
    entry->next->prev = entry->prev;
    entry->prev->next = entry->next;
    tech_list_init(entry);
}

inline tech_cmd_list *as_link(tech_cmd_node *node) {
    return reinterpret_cast<tech_cmd_list *>(node);
}

inline tech_cmd_node *as_node(tech_cmd_list *link) {
    return reinterpret_cast<tech_cmd_node *>(link);
}

// Internal forms of the exported list functions (see include/tech_cli.h).
void reg_cmdlist(tech_cmd_list *list);
void unreg_cmdlist(tech_cmd_list *list);
bool find_cmd(tech_cmd_list *list, const char *cmd);
tech_cmd_node *add_cmd(tech_cmd_list *list, const char *cmd, int len);
void regcmd(tech_cmd_list *list, const char *const *cmds);
void construct_cmd(char *cmd);

}  // namespace tech_cli
