// The sender field that the collector appends to the store line of a
// registration made by this process (or a child with its ids): TAB and
// "<uid>:<gid>", the ids the kernel gives for the socket's peer.
#pragma once

#include <unistd.h>

#include <string>

namespace tech_cli_test {

inline std::string own_sender() {
    return "\t" + std::to_string(geteuid()) + ":" + std::to_string(getegid());
}

// The store line, with its line end, of a registration by this process
// whose unsent form is line ("cmd show clock").
inline std::string own_line(const std::string &line) {
    return line + own_sender() + "\n";
}

}  // namespace tech_cli_test
