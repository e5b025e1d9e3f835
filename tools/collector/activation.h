// What the collector takes from and tells a service manager: a listening
// socket passed by socket activation (LISTEN_PID and LISTEN_FDS, the
// passed descriptors starting at 3), and the readiness and stopping
// notices, datagrams to $NOTIFY_SOCKET. Without a service manager the
// environment holds none of these and both do nothing.
#pragma once

#include <string>

#include "runtime/unique_fd.h"

namespace tech_collector {

enum class Passed { kNone, kTaken, kRefused };

// Takes the socket a service manager passed to this process, if any: it
// must be exactly one listening AF_UNIX stream socket bound to listen_path
// (its first 107 characters, as the library's listener binds a longer
// one), so that the collector never serves at a name where daemons do not
// register. Variables meant for another process (LISTEN_PID not ours) are
// ignored. LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES are removed from the
// environment in every case. kTaken: *fd holds the socket, close-on-exec;
// kRefused: *why says what was passed.
Passed take_passed_socket(const std::string &listen_path, tech_cli::UniqueFd *fd, std::string *why);

// "READY=1" once the socket listens and the spools are drained;
// "STOPPING=1" when a stop begins.
void notify_ready();
void notify_stopping();

}  // namespace tech_collector
