// What a bundle gathers: the registered commands and dump files, each
// judged by who registered it, then --command and --commands-file, equal
// commands once, with what the site's --allow-command list refuses.
#pragma once

#include <string>

#include "options.h"
#include "report.h"
#include "runner.h"

namespace tech_bundle {

// Fills r's commands and files and the reasons that registrations were
// left out. False with *error (a usage error) when a commands file cannot
// be read.
bool gather_inputs(const Options &opt, const CommandAllowlist &allowlist, Report *r,
                   std::string *error);

}  // namespace tech_bundle
