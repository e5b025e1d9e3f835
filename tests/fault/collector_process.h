// What the collector's fault tests need beside the collector launcher of
// tests/support: its options for a given root under an alarm, and a
// bound socket left behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fault_util.h"
#include "tech_cli.h"
#include "test_support.h"

namespace collector_test {

// A collector that runs longer than this is ended by its alarm.
inline constexpr unsigned kAlarmSeconds = 30;

// Options that start the collector in root under this file's alarm, with
// an optional step in its child before the exec (a resource limit).
inline tech_cli_test::CollectorOptions in_root(const std::string &root,
                                               std::function<void()> before_exec = nullptr,
                                               std::string err_path = "") {
    tech_cli_test::CollectorOptions opt;
    opt.root = root;
    opt.before_exec = std::move(before_exec);
    opt.err_path = std::move(err_path);
    opt.alarm_s = kAlarmSeconds;
    return opt;
}

// Leaves a bound Unix socket at the path (its descriptor closed).
inline bool bind_socket(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace collector_test
