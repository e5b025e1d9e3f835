// The commands' part of a run: the commands run through the runner, each
// output redacted and kept in the scratch file as soon as its command
// ends, cut where the output folder has no room for it.
#pragma once

#include <cstdint>
#include <string>

#include "bundle.h"
#include "options.h"
#include "output.h"
#include "progress.h"
#include "redact.h"
#include "report.h"

namespace tech_bundle {

// Monotonic ms at which the whole run (--timeout) ends.
int64_t run_deadline_ms(const Options &opt, const Report &r);
// Whether any command is to be run (not refused before the run).
bool runs_commands(const Report &r);
// Runs the commands. False when an output could not be kept, or when the
// runner cannot be started at all (*no_runner set).
bool run_phase(const Options &opt, const Redactor &redactor, const Space &space, Output *out,
               Progress *progress, Report *r, std::string *error, bool *no_runner);

}  // namespace tech_bundle
