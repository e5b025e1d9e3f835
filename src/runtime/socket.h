// The client end of the collector's socket as the registration client uses
// it. Unlike the exported primitives, whose descriptors belong to their
// callers, the socket made here stays the library's own.
#pragma once

#include <cstdint>

namespace tech_cli {

// A client socket as tech_cli_sock_unix makes it, but close-on-exec: the
// cached connection must not leak into programs that the daemon runs.
int32_t client_socket();

}  // namespace tech_cli
