// What the shell's main, its line loop and its help share.
#pragma once

#include <cstdio>
#include <string_view>

#include "hostsim.h"

namespace techsh {

// help.cpp: "help" in the exec and debug_support modes, and the listing of
// what may follow a line that ends in "?".
void register_help();
void show_offers(hs_session *s, std::string_view partial);

// repl.cpp: a line without its surrounding blanks; -c LINE; and the loop
// over the lines of a terminal or a script.
std::string_view trim(std::string_view v);
int run_one(const char *line);
int run(std::FILE *in, bool interactive, bool stop_on_failure);

}  // namespace techsh
