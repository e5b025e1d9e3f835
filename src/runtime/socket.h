// The client end of the collector's socket as the registration client uses
// it. Unlike the exported primitives, whose descriptors belong to their
// callers, the socket made here stays the library's own.
#pragma once

#include <cstdint>

#include "runtime/write_loop.h"

namespace tech_cli {

// A client socket as tech_cli_sock_unix makes it, but close-on-exec: the
// cached connection must not leak into programs that the daemon runs.
int32_t client_socket();

// tech_cli_sock_send_nbk with its budget counted in progress, which may
// carry refusals over from an earlier try of the same record; afterwards
// progress.written tells whether any byte of it went out.
int32_t send_nbk(int32_t fd, const void *buf, uint64_t len, WriteProgress &progress);

// tech_cli_sock_connect: connects fd to path within the send's budget,
// restoring the caller's send timeout.
int32_t sock_connect(int fd, const char *path);

}  // namespace tech_cli
