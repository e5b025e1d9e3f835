// The command builder: keyword and end-of-line nodes made from a command's
// words, merged into the chains of a mode or an append point.
#pragma once

#include "internal.h"

namespace hostsim {

// Adds the engine's built-in commands ("enable") to the chain at *root.
// Caller holds the registry lock.
void add_builtin_commands(cli_node **root);

}  // namespace hostsim
