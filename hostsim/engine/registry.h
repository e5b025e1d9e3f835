// The engine's registry: modes, append points with the commands hung
// there, and the log of every registration call. One plain mutex guards it;
// nothing foreign (node actions, test functions, command functions) is ever
// called while it is held. A walk takes a ModeView, a copy of what it
// needs, and walks without the lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal.h"

namespace hostsim {

// The commands hung at one append point, in the order they were added.
struct PointView {
    const cli_node *node = nullptr;
    std::vector<cli_node *> cmds;
};

// Everything a walk in one mode reads from the registry.
struct ModeView {
    const cli_mode *rec = nullptr;
    cli_node *root = nullptr;  // commands added to the mode with hs_define
    std::vector<PointView> points;
};

// Copies the view of mode into *out; false when the mode is unknown.
bool mode_view(const char *mode, ModeView *out);

// True when mode is registered.
bool mode_known(const char *mode);
// The prompt text of mode's record; "" when unknown or none.
const char *mode_prompt(const char *mode);
// The name of mode's parent when both are registered, else "".
std::string parent_mode(const char *mode);

// Runs edit under the lock with the head of mode's own command chain;
// returns its result, or -1 when the mode is unknown.
int edit_mode_root(const char *mode, const std::function<int(cli_node **root)> &edit);

// Runs edit under the lock with the heads the builder hung at append point
// num. When edit returns 0 with a new head in *hang, that head is added at
// num as cli_add_command adds it (logged with desc) and remembered among
// the builder's heads. Returns -1 when num is unknown or the addition fails.
int edit_point(int num, const char *desc,
               const std::function<int(std::vector<cli_node *> &built, cli_node **hang)> &edit);

// Forgets every mode, append point and registration but "exec" and its
// built-in commands.
void reset_registry();

}  // namespace hostsim
