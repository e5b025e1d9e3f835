// A cached connection that turns out to be gone when a registration sends
// on it (the collector restarted, or closed it) costs no registration:
// nothing of the record went out, so the same call connects anew and sends
// it there, or spools it while no collector listens. Only a failure that
// remains after that is logged as a failed send.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "reg_support.h"
#include "register/registration.h"
#include "runtime/socket.h"
#include "sender.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli::tech_reg_sock;
using tech_cli_test::read_file;

class ReconnectTest : public tech_cli_test::TmpdirTest {
  protected:
    void SetUp() override {
        TmpdirTest::SetUp();
        drop_connection();
    }
    void TearDown() override {
        drop_connection();
        TmpdirTest::TearDown();
    }
    static void drop_connection() {
        if (tech_reg_sock >= 0) {
            close(tech_reg_sock);
        }
        tech_reg_sock = -1;
    }
    std::string store() const { return read_file(path(tech_cli::kStoreName)); }
    bool store_has(const std::string &line) {
        return tech_cli_test::wait_until([&] { return store().find(line) != std::string::npos; });
    }
    static std::string prefix() { return "tech-cli-lib(" + reg_test::pid_text() + ": ): "; }
    static std::string sent_cmd(const std::string &text) {
        return prefix() + "(tech_reg_diagnostic_cmd) tech regcmd " + text + "\n.\r\n";
    }
};

// A real collector stopped and started again between two registrations of
// this process: both return 0 and both are stored.
TEST_F(ReconnectTest, ACollectorRestartBetweenTwoRegistrationsCostsNone) {
    {
        tech_cli_test::CollectorProcess first;
        ASSERT_TRUE(first.start());
        EXPECT_EQ(tech_reg_diagnostic_cmd("show before"), 0);
        ASSERT_TRUE(store_has(tech_cli_test::own_line("cmd show before")));
        EXPECT_EQ(first.stop(), 0);
    }
    ASSERT_GE(tech_reg_sock, 0) << "the dead connection is still cached";
    tech_cli_test::CollectorProcess second;
    ASSERT_TRUE(second.start());
    clear_log();
    EXPECT_EQ(tech_reg_dump_file("/var/after.core"), 0);
    EXPECT_GE(tech_reg_sock, 0);
    EXPECT_EQ(log_messages(),
              std::vector<std::string>{prefix() + "(tech_reg_dump_file) tech regdump: "
                                                  "/var/after.core.\r\n"});
    ASSERT_TRUE(store_has(tech_cli_test::own_line("dump /var/after.core")));
    EXPECT_EQ(second.stop(), 0);
    EXPECT_EQ(store(), tech_cli_test::own_line("cmd show before") +
                           tech_cli_test::own_line("dump /var/after.core"));
}

// The collector stopped and is not back: the record goes to the spool with
// the connect's records, and returns 0.
TEST_F(ReconnectTest, ACollectorGoneForGoodGetsTheRecordSpooled) {
    {
        tech_cli_test::CollectorProcess only;
        ASSERT_TRUE(only.start());
        EXPECT_EQ(tech_reg_diagnostic_cmd("show before"), 0);
        ASSERT_TRUE(store_has(tech_cli_test::own_line("cmd show before")));
        EXPECT_EQ(only.stop(), 0);
    }
    clear_log();
    EXPECT_EQ(tech_reg_diagnostic_cmd("show after"), 0);
    EXPECT_EQ(tech_reg_sock, -1);
    EXPECT_EQ(log_messages(),
              std::vector<std::string>{prefix() +
                                       "(tech_reg_diagnostic_cmd) tech connect socket fail, err: "
                                       "No such file or directory.\r\n"});
    EXPECT_EQ(read_file(path(tech_cli::kCmdSpoolName)), "show after\n");
}

// What the cached descriptor is when the registration comes, with the
// collector listening: only a connection that is gone is replaced.
struct CachedCase {
    const char *what;
    std::function<int(std::vector<int> *keep)> make;  // the descriptor to cache
    int32_t result;
    const char *failure;  // the failed send's error text, or nullptr
};

int socket_pair_end(std::vector<int> *keep, const std::function<void(int mine, int other)> &f) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    keep->push_back(sv[1]);
    f(sv[0], sv[1]);
    return sv[0];
}

const CachedCase kCachedCases[] = {
    {"peer closed (EPIPE)",
     [](std::vector<int> *keep) {
         return socket_pair_end(keep, [](int, int other) { shutdown(other, SHUT_RDWR); });
     },
     0, nullptr},
    {"shut down for writing here (EPIPE)",
     [](std::vector<int> *keep) {
         return socket_pair_end(keep, [](int mine, int) { shutdown(mine, SHUT_WR); });
     },
     0, nullptr},
    {"never connected (ENOTCONN)",
     [](std::vector<int> *) { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }, 0, nullptr},
    // Not a lost connection: the send fails as before and nothing is sent.
    {"not writable (EBADF)",
     [](std::vector<int> *keep) {
         int p[2];
         EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
         keep->push_back(p[1]);
         return p[0];
     },
     -1, "Bad file descriptor"},
};

TEST_F(ReconnectTest, OnlyALostCachedConnectionIsReplaced) {
    tech_cli_test::CollectorProcess collector;
    ASSERT_TRUE(collector.start());
    std::string want_store;
    int n = 0;
    for (const CachedCase &c : kCachedCases) {
        SCOPED_TRACE(c.what);
        std::vector<int> keep;
        tech_reg_sock = c.make(&keep);
        ASSERT_GE(tech_reg_sock, 0);
        clear_log();
        const std::string text = "show cached " + std::to_string(n++);
        EXPECT_EQ(tech_reg_diagnostic_cmd(text.c_str()), c.result);
        if (c.failure == nullptr) {
            EXPECT_GE(tech_reg_sock, 0);
            EXPECT_EQ(log_messages(), std::vector<std::string>{sent_cmd(text)});
            want_store += tech_cli_test::own_line("cmd " + text);
            EXPECT_TRUE(store_has(tech_cli_test::own_line("cmd " + text)));
        } else {
            EXPECT_EQ(tech_reg_sock, -1);
            EXPECT_EQ(log_messages(),
                      std::vector<std::string>{
                          prefix() + "(tech_reg_diagnostic_cmd) tech sock fail, err: " + c.failure +
                          ".\r\n"});
        }
        for (const int fd : keep) {
            close(fd);
        }
        drop_connection();
    }
    EXPECT_EQ(collector.stop(), 0);
    EXPECT_EQ(store(), want_store);
    EXPECT_FALSE(tech_cli_test::exists(path(tech_cli::kCmdSpoolName)));
}

// The send tells whether any byte went out before it failed: a record cut
// by a lost connection is never sent again whole on another.
TEST_F(ReconnectTest, TheSendCountsWhatWentOutBeforeAFailure) {
    struct Case {
        const char *what;
        std::size_t peer_reads;  // bytes the peer takes before it closes
        int64_t min_written;
        int64_t max_written;
    };
    const Case cases[] = {
        {"nothing taken", 0, 0, 0},
        {"part taken", 4096, 4096, (1 << 20) - 1},
    };
    const std::string big(1 << 20, 'b');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tech_cli_test::SocketPair pair;
        if (c.peer_reads == 0) {
            pair.close_b();
        }
        const pid_t reader = c.peer_reads == 0 ? -1 : tech_cli_test::fork_child([&] {
            pair.close_a();
            const std::string got = tech_cli_test::read_bounded(pair.b, c.peer_reads, 10000);
            return got.size() == c.peer_reads ? 0 : 1;
        });
        if (reader > 0) {
            pair.close_b();
        }
        tech_cli::WriteProgress progress;
        errno = 0;
        EXPECT_EQ(tech_cli::send_nbk(pair.a, big.data(), big.size(), progress), -1);
        // A peer that leaves bytes unread resets the connection.
        EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
        EXPECT_GE(progress.written, c.min_written);
        EXPECT_LE(progress.written, c.max_written);
        if (reader > 0) {
            EXPECT_EQ(tech_cli_test::wait_child(reader), 0);
        }
    }
}

}  // namespace
