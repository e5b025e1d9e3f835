// Unix stream socket primitives: both ends of the collector's connection.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "proc_state.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::exists;
using tech_cli_test::nonblocking;
using tech_cli_test::open_fd_count;
using tech_cli_test::seconds_since;
using tech_cli_test::SocketPair;
using tech_cli_test::wait_child;
using tech_cli_test::write_file;

// A failed fcntl gives -1, which has the FD_CLOEXEC bit set, so a closed descriptor counts as
// close-on-exec. A check that expects false therefore also fails when the descriptor is not open.
bool cloexec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// Reads an integer option at the SOL_SOCKET level. The -1 start value stays in place if getsockopt
// fails, so the caller's comparison fails as well as the check in here.
int int_option(int fd, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, name, &value, &len), 0);
    return value;
}

// A result of 0 s and 0 us means that sends have no time limit. The start value of -1 keeps a
// failed query from looking like that.
timeval send_timeout(int fd) {
    timeval tv{-1, -1};
    socklen_t len = sizeof tv;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    return tv;
}

// Uses lstat, so a symbolic link to a socket does not count, and neither does a path with nothing
// at it.
bool is_socket(const std::string &p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Plain connect with a raw socket, as another process would.
int raw_connect(const std::string &path, bool nonblock = false) {
    const int fd =
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most 107 bytes are copied into the zeroed 108-byte field, so the address stays terminated
    // and a longer path is cut at the same length as the library cuts it.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // The close may change errno, and the caller needs the connect's own error: the
        // full-backlog test tells a full queue by EAGAIN.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

class SocketTest : public tech_cli_test::TmpdirTest {
  protected:
    // The name adds 12 characters to root(), so a root of up to 95 characters fits the 107 that an
    // address holds. With a longer one the socket would appear under a cut name and the is_socket
    // checks on this path would fail.
    std::string sock_path() const { return root() + "/listen.sock"; }
};

// ---- listen and accept ----------------------------------------------------

TEST_F(SocketTest, ListenSetsTheOptionsAndAccepts) {
    const int lfd = tech_cli_sock_listen(sock_path().c_str());
    ASSERT_GE(lfd, 0);
    EXPECT_TRUE(is_socket(sock_path()));
    EXPECT_FALSE(cloexec(lfd));
    EXPECT_EQ(int_option(lfd, SO_REUSEADDR), 1);
    EXPECT_EQ(int_option(lfd, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(lfd, SO_SNDBUF), 2 * 32768) << "the kernel doubles the value set";
    // The kernel reports 1 here once listen() has been called, so this tells a listening socket
    // from one that is merely bound.
    EXPECT_EQ(int_option(lfd, SO_ACCEPTCONN), 1);

    // The kernel completes the connection into the listener's queue before anyone accepts it, so
    // one thread can play both ends in this order without blocking.
    const int client = raw_connect(sock_path());
    ASSERT_GE(client, 0);
    const int conn = tech_cli_sock_accept(lfd);
    ASSERT_GE(conn, 0);
    EXPECT_FALSE(cloexec(conn));
    EXPECT_EQ(::write(client, "ping", 4), 4);
    char buf[4];
    EXPECT_EQ(tech_cli_sock_recv(conn, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ::close(conn);
    ::close(client);
    ::close(lfd);
    EXPECT_TRUE(is_socket(sock_path())) << "closing does not remove the path";
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(SocketTest, ListenReplacesWhateverIsAtThePath) {
    // bind refuses a path that already exists, so the listen can succeed here just because it
    // removes the file first.
    write_file(sock_path(), "old file");
    const int first = tech_cli_sock_listen(sock_path().c_str());
    ASSERT_GE(first, 0);
    EXPECT_TRUE(is_socket(sock_path()));

    // A live listener's socket is replaced too; new clients reach the new one.
    const int second = tech_cli_sock_listen(sock_path().c_str());
    // The first listener is still open at this point. Its socket has lost its name, so a connect
    // by path can reach nothing but the second one.
    ASSERT_GE(second, 0);
    const int client = raw_connect(sock_path());
    ASSERT_GE(client, 0);
    pollfd p[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
    // poll returns the number of ready descriptors. A result of 1 means one listener has a
    // connection waiting, and the two checks below show which. The 5000 ms limit turns a lost
    // connection into a failure instead of a hang.
    ASSERT_EQ(::poll(p, 2, 5000), 1);
    EXPECT_TRUE(p[1].revents & POLLIN);
    EXPECT_FALSE(p[0].revents & POLLIN);
    ::close(client);
    ::close(first);
    ::close(second);

    // A stale socket file, nobody listening.
    const int third = tech_cli_sock_listen(sock_path().c_str());
    // Closing the second listener left its socket file behind, which is the stale file that this
    // call has to replace.
    ASSERT_GE(third, 0);
    const int again = raw_connect(sock_path());
    EXPECT_GE(again, 0);
    ::close(again);
    ::close(third);
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(SocketTest, ListenInMissingDirectoryLogsAndLeavesNothingOpen) {
    const std::string bad = root() + "/missing/listen.sock";
    // The bind fails after a socket has been made, so an equal count afterwards shows that the
    // failing call closed it again.
    const int before = open_fd_count();
    errno = 0;
    EXPECT_EQ(tech_cli_sock_listen(bad.c_str()), -1);
    // errno still has to name the bind's failure after the library has written its log record and
    // given up the socket.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_EQ(log_messages(),
              std::vector<std::string>{"tech-cli-lib: bind socket fail, err: No such file or "
                                       "directory, path: " +
                                       bad + ".\r\n"});
}

TEST_F(SocketTest, ListenRefusesNullAndEmptyPaths) {
    const int before = open_fd_count();
    // Both refusals are logged, and the records are compared once after the loop, so the expected
    // list follows the order of these two values. A null path is printed as (null).
    for (const char *p : {static_cast<const char *>(nullptr), ""}) {
        errno = 0;
        EXPECT_EQ(tech_cli_sock_listen(p), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(open_fd_count(), before);
    const std::string err = std::strerror(EINVAL);
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{
                  "tech-cli-lib: bind socket fail, err: " + err + ", path: (null).\r\n",
                  "tech-cli-lib: bind socket fail, err: " + err + ", path: .\r\n"}));
}

// Addresses hold 107 characters of a path; the rest is cut off. The removal
// before the bind takes the whole path and the cut name.
TEST_F(SocketTest, PathsAreCutTo107Characters) {
    const std::string dir = root();
    // Keeps the cut inside the file name, so the cut path still lies in the test's directory. It
    // also keeps the unsigned subtraction below from wrapping round.
    ASSERT_LT(dir.size() + 2, 107u);
    // Pads the path to 120 characters. With a root of 20 that is one slash and 99 letters, and the
    // cut name keeps the first 86 of them.
    const std::string full = dir + "/" + std::string(120 - dir.size() - 1, 's');
    const std::string cut = full.substr(0, 107);
    write_file(full, "in the way");
    const int lfd = tech_cli_sock_listen(full.c_str());
    ASSERT_GE(lfd, 0);
    EXPECT_TRUE(is_socket(cut));
    EXPECT_FALSE(exists(full)) << "the whole path was removed";

    const int client = tech_cli_sock_unix();
    ASSERT_GE(client, 0);
    // The client passes the uncut path as well and still gets through, because connect shortens it
    // exactly as the listen did. The two must agree or long paths would never meet.
    EXPECT_EQ(tech_cli_sock_connect(client, full.c_str()), 0) << std::strerror(errno);
    ::close(client);
    ::close(lfd);

    // A listener restarted after a crash finds its stale socket under the
    // cut name and replaces it, as it does for a path that fits.
    ASSERT_TRUE(is_socket(cut));
    const int again = tech_cli_sock_listen(full.c_str());
    EXPECT_GE(again, 0) << std::strerror(errno);
    ::close(again);

    // Exactly 107 characters fit whole.
    ::unlink(cut.c_str());
    // The address field has 108 bytes, so 107 characters and the terminator fill it exactly. The
    // unlink above makes sure that the socket found below is a new one.
    const int exact = tech_cli_sock_listen(cut.c_str());
    ASSERT_GE(exact, 0);
    EXPECT_TRUE(is_socket(cut));
    ::close(exact);
}

// Two failures are told apart: an open socket that does not listen gives EINVAL, a closed
// descriptor gives EBADF.
TEST_F(SocketTest, AcceptOnANonListeningDescriptorFails) {
    SocketPair sp;
    EXPECT_EQ(tech_cli_sock_accept(sp.a), -1);
    EXPECT_EQ(errno, EINVAL);
    // The number is kept before the close so that the same, now closed, descriptor can be passed
    // in. Nothing may be opened in between, or the number could be in use again.
    const int fd = sp.b;
    sp.close_b();
    EXPECT_EQ(tech_cli_sock_accept(fd), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(SocketTest, AcceptFollowsTheListenersMode) {
    const int lfd = tech_cli_sock_listen(sock_path().c_str());
    ASSERT_GE(lfd, 0);
    // With an empty queue a blocking listener would hang in the accept below. EAGAIN shows that
    // the accept leaves the mode its caller chose alone.
    ASSERT_EQ(tech_cli_sock_nbk(lfd), 0);
    EXPECT_EQ(tech_cli_sock_accept(lfd), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(lfd);
}

// ---- mode switches --------------------------------------------------------

TEST_F(SocketTest, ModeSwitchesToggleOnlyNonBlocking) {
    SocketPair sp;
    // The whole flag word is compared later, not just the one bit, so a switch that overwrote the
    // other flags instead of adding to them would be noticed.
    const int before = ::fcntl(sp.a, F_GETFL);
    EXPECT_EQ(tech_cli_sock_nbk(sp.a), 0);
    EXPECT_TRUE(nonblocking(sp.a));
    EXPECT_EQ(::fcntl(sp.a, F_GETFL), before | O_NONBLOCK);
    // Switching to a mode that is already set succeeds and changes nothing.
    EXPECT_EQ(tech_cli_sock_nbk(sp.a), 0);
    EXPECT_TRUE(nonblocking(sp.a));
    EXPECT_EQ(tech_cli_sock_bk(sp.a), 0);
    EXPECT_EQ(::fcntl(sp.a, F_GETFL), before);

    const int fd = sp.b;
    sp.close_b();
    EXPECT_EQ(tech_cli_sock_bk(fd), -1);
    EXPECT_EQ(tech_cli_sock_nbk(fd), -1);
    EXPECT_EQ(tech_cli_sock_bk(-1), -1);
}

// ---- exact-length receive -------------------------------------------------

TEST_F(SocketTest, RecvWaitsForTheWholeLength) {
    SocketPair sp;
    const pid_t peer = ::fork();
    if (peer == 0) {
        // Parent and child both start with both ends of the pair. Each closes the one it does not
        // use, so that the death of either is seen by the other as a closed peer instead of
        // leaving it waiting.
        sp.close_a();
        bool ok = ::write(sp.b, "abc", 3) == 3;
        tech_cli_test::wait_asleep(getppid());  // the receiver waits for the rest
        ok = ok && ::write(sp.b, "defgh", 5) == 5;
        ::_exit(ok ? 0 : 1);
    }
    sp.close_b();
    char buf[8];
    // The first write supplies 3 of the 8 bytes. The call must keep them, wait, and append the 5
    // that follow, rather than return a short count.
    EXPECT_EQ(tech_cli_sock_recv(sp.a, buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    // The receive leaves the descriptor non-blocking even though it waited. A caller that wants it
    // blocking must switch it back.
    EXPECT_TRUE(nonblocking(sp.a));
    EXPECT_EQ(wait_child(peer), 0);
}

TEST_F(SocketTest, RecvGivesZeroWhenThePeerClosesEarly) {
    SocketPair sp;
    ASSERT_EQ(::write(sp.b, "abc", 3), 3);
    sp.close_b();
    unsigned char buf[8];
    // The filler shows which bytes the receive writes. Of the 8 asked for, 3 arrive and the other
    // 5 come back as zeros, not as 0xee.
    std::memset(buf, 0xee, sizeof buf);
    // An early close gives 0, not the 3 bytes that did arrive, so a caller cannot mistake a part
    // of a record for a whole one.
    EXPECT_EQ(tech_cli_sock_recv(sp.a, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 8),
              std::string("abc") + std::string(5, '\0'));
}

TEST_F(SocketTest, RecvOfRecordsBackToBack) {
    SocketPair sp;
    ASSERT_EQ(::write(sp.b, "0123456789", 10), 10);
    char first[4];
    char second[6];
    // A stream has no record boundaries. The first call must take its 4 bytes and no more, or the
    // 6 of the second would come up short and it would wait.
    EXPECT_EQ(tech_cli_sock_recv(sp.a, first, sizeof first), 4);
    EXPECT_EQ(tech_cli_sock_recv(sp.a, second, sizeof second), 6);
    EXPECT_EQ(std::string(first, 4) + std::string(second, 6), "0123456789");
}

TEST_F(SocketTest, RecvOfLengthZeroOnlySwitchesTheMode) {
    SocketPair sp;
    ASSERT_EQ(::write(sp.b, "x", 1), 1);
    // A null buffer is accepted when the length is zero. With a length of 4 it is refused, as the
    // error test shows.
    EXPECT_EQ(tech_cli_sock_recv(sp.a, nullptr, 0), 0);
    EXPECT_TRUE(nonblocking(sp.a));
    char c = 0;
    EXPECT_EQ(::recv(sp.a, &c, 1, 0), 1) << "the byte is still there";
}

TEST_F(SocketTest, RecvErrors) {
    SocketPair sp;
    char buf[8] = {};
    // The result is an int32_t, so 2147483648 is the first length it could not report. The largest
    // 64-bit value covers a length that would turn into -1 if it were narrowed.
    for (const uint64_t len : {uint64_t{INT32_MAX} + 1, UINT64_MAX}) {
        errno = 0;
        EXPECT_EQ(tech_cli_sock_recv(sp.a, buf, len), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(tech_cli_sock_recv(sp.a, nullptr, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(nonblocking(sp.a)) << "refused before any call";

    const int fd = sp.b;
    sp.close_b();
    EXPECT_EQ(tech_cli_sock_recv(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
    // Not a socket.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The receive insists on a socket, unlike the sends, which also work on a pipe or a file.
    EXPECT_EQ(tech_cli_sock_recv(p[0], buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_TRUE(log_messages().empty());
}

// ---- sends ----------------------------------------------------------------

TEST_F(SocketTest, SendIsBlockingAndSendNbkIsNot) {
    SocketPair sp;
    // Starts in the mode opposite to the one the send should leave, so the check below proves a
    // switch and not just an unchanged flag.
    ASSERT_EQ(tech_cli_sock_nbk(sp.a), 0);
    EXPECT_EQ(tech_cli_sock_send(sp.a, "blocking", 8), 8);
    EXPECT_FALSE(nonblocking(sp.a));
    EXPECT_EQ(tech_cli_sock_send_nbk(sp.a, "nbk", 3), 3);
    EXPECT_TRUE(nonblocking(sp.a));
    char buf[11];
    // The two sends, 8 and 3 bytes, come out as one run of 11 because the stream joins them.
    EXPECT_EQ(tech_cli_sock_recv(sp.b, buf, sizeof buf), 11);
    EXPECT_EQ(std::string(buf, 11), "blockingnbk");
    EXPECT_EQ(tech_cli_sock_send(sp.a, "x", 0), 0);
    EXPECT_EQ(tech_cli_sock_send_nbk(sp.a, nullptr, 0), 0);
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(SocketTest, BlockingSendWaitsForASlowReader) {
    SocketPair sp;
    // One MiB is meant to be more than the socket buffer takes, so the send cannot finish until
    // the reader has started to drain it.
    const std::string data(1 << 20, 'z');
    const pid_t reader = ::fork();
    if (reader == 0) {
        // Without this the child would hold its own copy of the sending end, and its read loop
        // would never see the end of the stream.
        sp.close_a();
        tech_cli_test::wait_asleep(getppid());  // the sender found the buffer full
        std::string got;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(sp.b, buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<std::size_t>(n));
        }
        ::_exit(got == data ? 0 : 1);
    }
    sp.close_b();
    EXPECT_EQ(tech_cli_sock_send(sp.a, data.data(), data.size()),
              static_cast<int32_t>(data.size()));
    // This close is what ends the reader's loop, so it must come before the wait for the child.
    // The other way round the two would wait for each other.
    sp.close_a();
    EXPECT_EQ(wait_child(reader), 0);
}

TEST_F(SocketTest, SendsRefuseOverLongLengthsBeforeAnyCall) {
    SocketPair sp;
    char buf[4] = {};
    // The descriptor is put in the mode that the send about to be refused would change, here
    // non-blocking and further down blocking, so a refusal that came after the switch would show.
    ASSERT_EQ(tech_cli_sock_nbk(sp.a), 0);
    errno = 0;
    EXPECT_EQ(tech_cli_sock_send(sp.a, buf, uint64_t{INT32_MAX} + 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(nonblocking(sp.a)) << "mode untouched";
    ASSERT_EQ(tech_cli_sock_bk(sp.a), 0);
    errno = 0;
    EXPECT_EQ(tech_cli_sock_send_nbk(sp.a, buf, UINT64_MAX), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(nonblocking(sp.a)) << "mode untouched";
    EXPECT_EQ(tech_cli_sock_send(sp.a, nullptr, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    // A zero timeout asks for the state at this moment. Nothing readable at the other end means
    // that none of the refused calls let a byte through.
    pollfd p{sp.b, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing was sent";
}

// The sends take any descriptor, as tech_cli_write does: on a pipe or a file
// they write, with its results and errno, and switch the mode as usual.
TEST_F(SocketTest, SendsOnAPipeOrAFileWriteAsTechCliWriteDoes) {
    struct Kind {
        const char *name;
        // Opens the descriptor to send on and the one to read back from (-1:
        // read the file at path instead).
        std::pair<int, int> (*open)(const std::string &path);
        // Says which outcome to expect: 7 bytes written, or -1 with EBADF.
        bool writable;
    };
    const Kind kinds[] = {
        {"pipe",
         [](const std::string &) {
             int p[2] = {-1, -1};
             EXPECT_EQ(::pipe(p), 0);
             // The write end comes first, since the first of the pair is the one sent on.
             return std::make_pair(p[1], p[0]);
         },
         true},
        {"regular file",
         [](const std::string &path) {
             // Append mode, so the record from the send and the one from tech_cli_write end up one
             // after the other in the file that is read back by its path.
             return std::make_pair(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644), -1);
         },
         true},
        {"read-only file",
         [](const std::string &path) {
             // The file has to exist beforehand, because the open that follows does not create it.
             write_file(path, "");
             return std::make_pair(::open(path.c_str(), O_RDONLY), -1);
         },
         false},
    };
    using Send = int32_t (*)(int32_t, const void *, uint64_t);
    const struct {
        const char *name;
        Send send;
        bool leaves_nonblocking;
    } sends[] = {{"send", tech_cli_sock_send, false}, {"send_nbk", tech_cli_sock_send_nbk, true}};

    // Gives the 3 kinds times 2 sends their own paths, out0 to out5. A shared file would still
    // hold the records of an earlier round and spoil the comparison of its contents.
    int n = 0;
    for (const Kind &kind : kinds) {
        for (const auto &send : sends) {
            SCOPED_TRACE(std::string(send.name) + " on a " + kind.name);
            const std::string path = root() + "/out" + std::to_string(n++);
            const auto [fd, rd] = kind.open(path);
            ASSERT_GE(fd, 0);
            errno = 0;
            const int32_t rc = send.send(fd, "record\n", 7);
            // Saved at once, because errno is reset and the plain write follows before the two are
            // compared.
            const int err = errno;
            errno = 0;
            const int32_t plain = tech_cli_write(fd, "record\n", 7);
            EXPECT_EQ(rc, plain) << "the result of tech_cli_write";
            EXPECT_EQ(rc, kind.writable ? 7 : -1);
            if (!kind.writable) {
                EXPECT_EQ(err, EBADF);
                EXPECT_EQ(errno, EBADF);
            }
            // The mode is expected to change even where the write itself failed, as on the
            // read-only file.
            EXPECT_EQ(nonblocking(fd), send.leaves_nonblocking);
            if (kind.writable) {
                std::string got;
                if (rd >= 0) {
                    char buf[32] = {};
                    const ssize_t r = ::read(rd, buf, sizeof buf);
                    got.assign(buf, r > 0 ? static_cast<std::size_t>(r) : 0);
                } else {
                    got = tech_cli_test::read_file(path);
                }
                // One record came from the send under test and one from the plain write. Both are
                // already in the pipe or file, 14 bytes in all, so a single read is enough.
                EXPECT_EQ(got, "record\nrecord\n");
            }
            ::close(fd);
            if (rd >= 0) {
                ::close(rd);
            }
        }
    }
    EXPECT_TRUE(log_messages().empty());
}

// A send to a closed peer must not raise SIGPIPE: with the signal at its
// default action the child would die instead of seeing EPIPE.
TEST_F(SocketTest, SendsToAClosedPeerGiveEpipeWithoutSignal) {
    // Runs in a child so that a SIGPIPE would end that process and not the test program. The exit
    // codes 10 to 12 tell which step failed.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            ::_exit(10);
        }
        ::close(fds[1]);
        if (tech_cli_sock_send(fds[0], "abc", 3) != -1 || errno != EPIPE) {
            ::_exit(11);
        }
        if (tech_cli_sock_send_nbk(fds[0], "abc", 3) != -1 || errno != EPIPE) {
            ::_exit(12);
        }
        ::_exit(0);
    }
    EXPECT_EQ(wait_child(child), 0) << "128 + 13 means SIGPIPE killed it";
    EXPECT_TRUE(log_messages().empty()) << "a hard error is not logged";
}

// A collector that has stopped reading: once the client's send buffer is
// full, five one-second waits, one give-up record, -1.
TEST_F(SocketTest, SendNbkGivesUpAfterFiveRetries) {
    const int lfd = tech_cli_sock_listen(sock_path().c_str());
    ASSERT_GE(lfd, 0);
    const int client = tech_cli_sock_unix();
    ASSERT_GE(client, 0);
    ASSERT_EQ(tech_cli_sock_connect(client, sock_path().c_str()), 0);
    // The accepted end is held open and never read. If it were closed, the send would fail with
    // EPIPE at once instead of running through its waits.
    const int conn = tech_cli_sock_accept(lfd);
    ASSERT_GE(conn, 0);
    ASSERT_EQ(tech_cli_sock_nbk(client), 0);
    // Fills the buffer one byte at a time, so that at the end there is no room for even a single
    // byte and the send under test makes no partial progress. The client must already be
    // non-blocking, or this loop would hang.
    while (::send(client, "f", 1, MSG_NOSIGNAL) == 1) {
    }
    ASSERT_EQ(errno, EAGAIN);

    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(tech_cli_sock_send_nbk(client, "0123456789", 10), -1);
    const double waited = seconds_since(start);
    EXPECT_EQ(errno, EAGAIN);
    // Five waits of one second make 5.0 s. The lower bound leaves a little room for timer
    // rounding, the upper one a lot for a loaded machine.
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 30.0);
    EXPECT_EQ(log_messages(), std::vector<std::string>{"tech-cli-lib: write err 11(" +
                                                       std::string(std::strerror(EAGAIN)) +
                                                       "), ret -1 len 10.\r\n"});
    ::close(conn);
    ::close(client);
    ::close(lfd);
}

// ---- client socket and connect --------------------------------------------

TEST_F(SocketTest, ClientSocketHasASmallSendBuffer) {
    const int fd = tech_cli_sock_unix();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(cloexec(fd));
    EXPECT_FALSE(nonblocking(fd));
    EXPECT_EQ(int_option(fd, SO_SNDBUF), 2 * 4096) << "the kernel doubles the value set";
    EXPECT_EQ(int_option(fd, SO_TYPE), SOCK_STREAM);
    ::close(fd);
}

TEST_F(SocketTest, ConnectLeavesTheSocketBlockingWithoutTimeout) {
    const int lfd = tech_cli_sock_listen(sock_path().c_str());
    ASSERT_GE(lfd, 0);
    const int fd = tech_cli_sock_unix();
    ASSERT_GE(fd, 0);
    // The socket is made non-blocking first, so finding it blocking afterwards shows that the
    // connect switched it.
    ASSERT_EQ(tech_cli_sock_nbk(fd), 0);
    EXPECT_EQ(tech_cli_sock_connect(fd, sock_path().c_str()), 0);
    EXPECT_FALSE(nonblocking(fd));
    // On Linux the send timeout also bounds a blocking connect. A value left set would cut later
    // sends short, so both fields must be back at zero.
    const timeval tv = send_timeout(fd);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
    ::close(fd);
    ::close(lfd);
}

TEST_F(SocketTest, ConnectFailuresAreNotLogged) {
    struct Case {
        const char *what;
        std::string path;
        bool stale;
        int err;
    };
    // The first two cases share a path and differ just in whether a dead socket file lies there.
    // The unlink at the end of each round keeps one case from leaving its file to the next.
    const std::vector<Case> cases = {
        {"nobody listens, no file", sock_path(), false, ENOENT},
        {"stale socket file", sock_path(), true, ECONNREFUSED},
        {"missing directory", root() + "/missing/x.sock", false, ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stale) {
            // Listening and closing again is how the stale file is made, since the close leaves
            // the path in place. A connect to it is refused rather than not found.
            const int lfd = tech_cli_sock_listen(c.path.c_str());
            ASSERT_GE(lfd, 0);
            ::close(lfd);
        }
        const int fd = tech_cli_sock_unix();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(tech_cli_sock_nbk(fd), 0);
        errno = 0;
        EXPECT_EQ(tech_cli_sock_connect(fd, c.path.c_str()), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_FALSE(nonblocking(fd)) << "left blocking";
        ::close(fd);
        ::unlink(c.path.c_str());
    }
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(SocketTest, ConnectRefusesNullAndEmptyPathsAndBadDescriptors) {
    const int fd = tech_cli_sock_unix();
    ASSERT_GE(fd, 0);
    for (const char *p : {static_cast<const char *>(nullptr), ""}) {
        errno = 0;
        EXPECT_EQ(tech_cli_sock_connect(fd, p), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    ::close(fd);
    errno = 0;
    // The path is a good one this time, so the error comes from the closed descriptor and not from
    // the path check above.
    EXPECT_EQ(tech_cli_sock_connect(fd, sock_path().c_str()), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(log_messages().empty());
}

// A listener whose backlog is full and that never accepts: a blocking
// connect would wait for ever; it gives up after five seconds.
TEST_F(SocketTest, ConnectToAFullBacklogTimesOut) {
    // Built from raw calls because the test needs to choose the backlog itself, which
    // tech_cli_sock_listen does not take as an argument.
    const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // On Linux a backlog of 0 still lets a connection into the queue, so the loop below gets at
    // least one filler before the listener is full.
    ASSERT_EQ(::listen(lfd, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 16; ++i) {
        // Non-blocking, so that a full queue answers with EAGAIN. A blocking connect would get
        // stuck here, in the set-up.
        const int c = raw_connect(sock_path(), true);
        if (c < 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        fillers.push_back(c);
    }
    ASSERT_FALSE(fillers.empty());
    // If all 16 attempts had got in, the connect under test could succeed as well and the timing
    // below would prove nothing.
    ASSERT_LT(fillers.size(), 16u) << "the backlog never filled";

    const int fd = tech_cli_sock_unix();
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(tech_cli_sock_connect(fd, sock_path().c_str()), -1);
    const double waited = seconds_since(start);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The wait is five seconds and the bound is half a second lower, so early timer expiry does
    // not fail the test while an immediate failure does.
    EXPECT_GE(waited, 4.5);
    EXPECT_LT(waited, 30.0);
    // The time-out path has to clean up as a successful connect does: blocking mode, and no send
    // timeout left on the socket.
    EXPECT_FALSE(nonblocking(fd));
    EXPECT_EQ(send_timeout(fd).tv_sec, 0) << "later sends are not bounded";
    EXPECT_TRUE(log_messages().empty());
    ::close(fd);
    for (const int c : fillers) {
        ::close(c);
    }
    ::close(lfd);
}

}  // namespace
