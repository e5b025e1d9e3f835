// tech_cli_sock_connect bounds its wait with the socket's send timeout and
// gives the caller's own timeout back afterwards, whatever the connect's
// outcome; a caller's shorter timeout bounds the wait itself.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tech_cli.h"
#include "test_support.h"

namespace {

// Starts both fields at -1, so a getsockopt that leaves them unwritten cannot pass for {0, 0},
// which means no timeout at all. The check is an EXPECT because a gtest ASSERT cannot be used in a
// function that returns a value.
timeval send_timeout(int fd) {
    timeval tv{-1, -1};
    socklen_t len = sizeof tv;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    return tv;
}

sockaddr_un address_of(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the array, and the zeroed struct supplies the final NUL. A
    // path longer than that would be cut and name another file, so the test root has to stay
    // short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// What stands at the path the socket connects to.
enum class Peer { kListening, kNobody, kFullBacklog };

// One row of the table. err is compared only when result is not 0, and the measured wait must lie
// in [min_s, max_s).
struct Case {
    const char *what;
    timeval callers;
    Peer peer;
    int32_t result;
    int err;
    double min_s;  // the connect's wait
    double max_s;
};

class ConnectTimeoutTest : public tech_cli_test::TmpdirTest {
  protected:
    std::string sock_path() const { return root() + "/c.sock"; }

    // A listener with backlog 0 filled by a connection it never accepts.
    void fill_backlog(std::vector<int> *fds) {
        const sockaddr_un addr = address_of(sock_path());
        const int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
        // Each descriptor goes into fds before anything is asserted. A failing ASSERT returns from
        // this helper alone, and the caller still holds what was opened.
        fds->push_back(lfd);
        ASSERT_EQ(bind(lfd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(lfd, 0), 0);
        for (int i = 0; i < 16; ++i) {
            // Non-blocking clients turn a full queue into EAGAIN. A blocking one would hang here
            // instead of showing that the queue is full.
            const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            fds->push_back(c);
            if (connect(c, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
                ASSERT_EQ(errno, EAGAIN);
                return;
            }
        }
        FAIL() << "the backlog never filled";
    }
};

TEST_F(ConnectTimeoutTest, TheCallersSendTimeoutIsPutBack) {
    const Case cases[] = {
        {"connected", {30, 0}, Peer::kListening, 0, 0, 0.0, 1.0},
        {"nobody listening", {30, 0}, Peer::kNobody, -1, ECONNREFUSED, 0.0, 1.0},
        {"full backlog, bounded at five seconds",
         {30, 250000},
         Peer::kFullBacklog,
         -1,
         ETIMEDOUT,
         4.5,
         8.0},
        {"full backlog, the caller's one second",
         {1, 0},
         Peer::kFullBacklog,
         -1,
         ETIMEDOUT,
         0.9,
         3.0},
        {"no timeout of the caller's", {0, 0}, Peer::kListening, 0, 0, 0.0, 1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The socket file of the previous row outlives its descriptor, and bind on an existing
        // path fails with EADDRINUSE.
        unlink(sock_path().c_str());
        std::vector<int> fds;
        if (c.peer == Peer::kListening) {
            fds.push_back(tech_cli_sock_listen(sock_path().c_str()));
            ASSERT_GE(fds.back(), 0);
        } else if (c.peer == Peer::kNobody) {
            // A socket file nobody listens on.
            const sockaddr_un addr = address_of(sock_path());
            const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
            // Closing the socket leaves its file in place, so the connect meets ECONNREFUSED.
            // Without the file it would be ENOENT.
            close(stale);
        } else {
            fill_backlog(&fds);
        }
        const int fd = tech_cli_sock_unix();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &c.callers, sizeof c.callers), 0);
        const auto start = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(tech_cli_sock_connect(fd, sock_path().c_str()), c.result);
        const double waited = tech_cli_test::seconds_since(start);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.err) << std::strerror(errno);
        }
        // The two full-backlog rows tell the bounds apart. With 30.25 s from the caller the wait
        // must end between 4.5 and 8 s, so the five-second bound applies; with 1 s it must end
        // between 0.9 and 3 s, so the caller's value does.
        EXPECT_GE(waited, c.min_s);
        EXPECT_LT(waited, c.max_s);
        const timeval back = send_timeout(fd);
        // For the {0, 0} row this shows that "no timeout" comes back as such, not as the bound
        // used during the wait.
        EXPECT_EQ(back.tv_sec, c.callers.tv_sec);
        // The kernel keeps the timeout in clock ticks: the microseconds
        // come back rounded to one.
        EXPECT_NEAR(back.tv_usec, c.callers.tv_usec, 10000);
        close(fd);
        for (const int f : fds) {
            close(f);
        }
    }
    // No row leaves a record, so refused and timed-out connects are reported through the result
    // and errno alone.
    EXPECT_TRUE(log_messages().empty());
}

}  // namespace
