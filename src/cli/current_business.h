// The current-business hook: the handler another module registers with
// tech_reg_status_func and the command tree calls through
// tech_show_current_command.
#pragma once

#include "tech_cli.h"

namespace tech_cli {

// The handler now registered, or null. Read as one whole pointer, so a
// reader on an engine thread sees the old or the new handler, never a mix.
tech_current_hb_fn current_hb();

}  // namespace tech_cli
