/*
 * Checks and takes over a listening socket inherited from a service manager, and sends that
 * manager short state notices. The environment is read and cleared first, then descriptor 3 is
 * tested step by step, and only a socket that passes every test gets an owner. Notices open a new
 * datagram socket each time, so the two halves share no state.
 */
#include "activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tech_collector {

namespace {

constexpr int kFirstPassedFd = 3;  // SD_LISTEN_FDS_START

// A decimal number of 1 or more that fits an int; 0 for anything else.
long positive(const char *text) {
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    char *end = nullptr;
    // strtol reports overflow only through errno and leaves it alone on success, so an older error
    // must be cleared first.
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && n > 0 ? n : 0;
}

int socket_option(int fd, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    // The -1 for a failed call equals none of the values that unsuitable compares with, so a
    // failure counts as a mismatch.
    return ::getsockopt(fd, SOL_SOCKET, name, &value, &len) == 0 ? value : -1;
}

// The name fd is bound to, "" when it is not a named AF_UNIX socket.
std::string bound_path(int fd) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        len <= offsetof(sockaddr_un, sun_path) || addr.sun_path[0] == '\0') {
        return {};
    }
    // A name that fills sun_path may have no terminating NUL, so the search for its end is bounded
    // by the length the kernel gave.
    const std::size_t max = len - offsetof(sockaddr_un, sun_path);
    return std::string(addr.sun_path, strnlen(addr.sun_path, max));
}

// Empty when fd is the socket the collector would have made itself;
// otherwise what it is instead.
std::string unsuitable(int fd, const std::string &listen_path) {
    struct stat st {};
    // Comes first so that a descriptor that is not open is reported with its own error, not as a
    // wrong kind of socket.
    if (::fstat(fd, &st) != 0) {
        return std::string("descriptor 3: ") + std::strerror(errno);
    }
    if (!S_ISSOCK(st.st_mode)) {
        return "descriptor 3 is not a socket";
    }
    if (socket_option(fd, SO_DOMAIN) != AF_UNIX) {
        return "descriptor 3 is not an AF_UNIX socket";
    }
    if (socket_option(fd, SO_TYPE) != SOCK_STREAM) {
        return "descriptor 3 is not a stream socket";
    }
    if (socket_option(fd, SO_ACCEPTCONN) != 1) {
        return "descriptor 3 does not listen";
    }
    const std::string expected = listen_path.substr(0, sizeof(sockaddr_un::sun_path) - 1);
    const std::string bound = bound_path(fd);
    // The names are compared as text: another spelling of the same path, such as a relative one,
    // is refused.
    if (bound != expected) {
        return "descriptor 3 is bound to " + (bound.empty() ? "no name" : "'" + bound + "'") +
               ", not to " + expected;
    }
    return {};
}

void send_notice(const char *text) {
    const char *where = std::getenv("NOTIFY_SOCKET");
    if (where == nullptr || (where[0] != '/' && where[0] != '@')) {
        return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(where);
    if (len >= sizeof addr.sun_path) {
        return;
    }
    std::memcpy(addr.sun_path, where, len);
    if (where[0] == '@') {
        addr.sun_path[0] = '\0';  // an abstract name
    }
    const tech_cli::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return;
    }
    // Counts the name's bytes and no more. In an abstract name trailing zero bytes are part of the
    // name, so passing the whole structure would address a different socket.
    const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    // A notice that cannot be sent is not worth a failure: the service
    // manager's own timeout says that readiness never came.
    (void)::sendto(fd.get(), text, std::strlen(text), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&addr), addr_len);
}

}  // namespace

Passed take_passed_socket(const std::string &listen_path, tech_cli::UniqueFd *fd,
                          std::string *why) {
    const long pid = positive(std::getenv("LISTEN_PID"));
    const char *fds_env = std::getenv("LISTEN_FDS");
    const bool has_fds = fds_env != nullptr;
    // Copied because the pointer from getenv may not outlive the unsetenv calls below.
    const std::string fds_text = has_fds ? fds_env : "";
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // A missing or malformed LISTEN_PID reads as 0, which is no process's own pid, so it ends here
    // too.
    if (pid != ::getpid() || !has_fds) {
        return Passed::kNone;
    }
    // A count of 0 is refused like 2 or unreadable text; only an unset LISTEN_FDS means that
    // nothing was passed.
    if (positive(fds_text.c_str()) != 1) {
        *why = "LISTEN_FDS is '" + fds_text + "': the collector takes one socket";
        return Passed::kRefused;
    }
    if (std::string bad = unsuitable(kFirstPassedFd, listen_path); !bad.empty()) {
        *why = bad;
        return Passed::kRefused;
    }
    ::fcntl(kFirstPassedFd, F_SETFD, FD_CLOEXEC);
    // Ownership starts here, after the checks: on a refusal descriptor 3 stays open and *fd is
    // unchanged.
    fd->reset(kFirstPassedFd);
    return Passed::kTaken;
}

void notify_ready() {
    send_notice("READY=1");
}

void notify_stopping() {
    send_notice("STOPPING=1");
}

}  // namespace tech_collector
