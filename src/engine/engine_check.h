// Whether the process's host engine provides everything the library uses.
#pragma once

namespace tech_cli {

// The first of the engine's names (operations, node actions, command
// functions, Tno_alt) that did not resolve in this process, or null when
// all did. A process without an engine lacks the first, cli_add_mode.
const char *first_missing_engine_name();

// True when the engine is complete: only then do start-up and the runs call
// into it. A partial engine is treated as none, so no call ever goes to a
// null address.
inline bool engine_complete() {
    return first_missing_engine_name() == nullptr;
}

}  // namespace tech_cli
