// techsh: the demo management shell on the stand-in engine. Each module
// registers its commands with the engine once the library has added its
// command tree; the REPL in repl.cpp only reads lines and hands them over.
#pragma once

#include <string>
#include <vector>

namespace techsh {

// The shell's own commands, in the order a tech-support collection runs
// them before the commands that daemons registered with the collector.
const std::vector<std::string> &own_commands();

// modules.cpp: "show clock", "show version", "show uptime", the commands
// behind some of the demo daemons' registrations, "debug support" to enter
// the debug_support mode, and "exit" from exec, which sets *quit.
void register_builtin_commands(bool *quit);

// current_business.cpp: the handler behind
// "show tech-support current-business".
void register_current_business();

// collection.cpp: "show tech-support sync" and "show tech-support chained"
// at append point 522.
void register_collection_commands();

}  // namespace techsh
