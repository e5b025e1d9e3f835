// Marks the thin C entry points of the library. Everything else is built
// with hidden visibility; src/tech_cli.map lists what leaves the library.
#pragma once

#include "tech_cli.h"

#define TECH_CLI_API extern "C" __attribute__((visibility("default")))

// Marks exported data inside an extern "C" block: the parse nodes, the mode
// record and the current-business hook.
#define TECH_CLI_DATA __attribute__((visibility("default")))
