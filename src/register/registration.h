// The registration client's process-wide state, visible to the tests of
// internals.
#pragma once

#include <cstdint>

namespace tech_cli {

// Connected stream socket to the collector, shared by registrations of
// both kinds, or -1. Closed and reset only when a send fails or a fresh
// socket fails to connect; otherwise it lives as long as the process.
// Nothing guards it: callers serialise their registrations.
extern int32_t tech_reg_sock;

}  // namespace tech_cli
