// Registration client and record: the record bytes, the argument limits,
// the cached connection and its states, the spool fallback and every
// failure with its records, against real listeners and the real collector.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "lock_holder.h"
#include "reg_support.h"
#include "register/registration.h"
#include "sender.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using namespace reg_test::names;
using reg_test::pid_text;
using tech_cli::tech_reg_sock;
using tech_cli_test::exists;
using tech_cli_test::log_records;
using tech_cli_test::record;

constexpr char kCmdFunc[] = "tech_reg_diagnostic_cmd";
constexpr char kDumpFunc[] = "tech_reg_dump_file";

// tech_reg_sock is process-wide: every test starts and ends without a
// cached connection, so no test inherits another's collector.
class RegTest : public tech_cli_test::TmpdirTest {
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

    void make_workdir() {
        char buf[512] = {};
        tech_cli_make_tmp_file(tech_cli::kListenName, buf, sizeof buf);
        ASSERT_NE(buf[0], '\0');
    }

    std::string records_text() const { return log_text(); }
    std::vector<std::string> records() const { return log_records(log_text()); }

    // "tech-cli-lib(<pid>: ): " - no process name in this test program.
    static std::string prefix() { return "tech-cli-lib(" + pid_text() + ": ): "; }
    static std::string connect_fail(const char *func, const char *err) {
        return prefix() + "(" + func + ") tech connect socket fail, err: " + err + ".\r\n";
    }
};

TEST_F(RegTest, MakeTlvBuildsTheRecordOrRefusesWithItsLine) {
    const std::string line53 = "tech-cli-lib: failed in func: tech_cli_make_tlv, line: 53\n";
    const std::string line58 = "tech-cli-lib: failed in func: tech_cli_make_tlv, line: 58\n";
    const char value[] = "abc";
    struct Case {
        const char *what;
        bool null_out;
        size_t size;
        uint32_t len;
        const void *value;
        int32_t result;
        std::string record;  // "" for no record
    };
    const Case cases[] = {
        {"three bytes", false, 512, 3, value, 7, ""},
        {"empty value", false, 512, 0, value, 4, ""},
        {"record fills the buffer", false, 512, 508, value, 512, ""},
        {"exactly the given size", false, 100, 96, value, 100, ""},
        {"null output", true, 512, 3, value, -1, line53},
        {"null value, length 0", false, 512, 0, nullptr, -1, line53},
        {"null value", false, 512, 3, nullptr, -1, line53},
        {"one byte over the size", false, 511, 508, value, -1, line58},
        {"over 512 in a larger buffer", false, 4096, 509, value, -1, line58},
        {"length that would wrap to 3", false, SIZE_MAX, UINT32_MAX, value, -1, line58},
        {"length that would wrap to 0", false, SIZE_MAX, UINT32_MAX - 3, value, -1, line58},
        // Sizes that are no signed 32-bit count, with a value that would fit:
        // refused before the buffer is cleared over that size.
        {"size just above INT32_MAX", false, size_t{INT32_MAX} + 1, 3, value, -1, line58},
        {"largest size", false, SIZE_MAX, 3, value, -1, line58},
        {"size INT32_MAX", false, size_t{INT32_MAX}, 600, value, -1, line58},
    };
    std::vector<char> src(600, 'v');
    std::memcpy(src.data(), value, 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_log();
        std::vector<uint8_t> out(4096, 0xAA);
        const void *val = c.value == value ? src.data() : c.value;
        const size_t size = c.size == SIZE_MAX ? SIZE_MAX : c.size;
        errno = 0;
        EXPECT_EQ(tech_cli_make_tlv(c.null_out ? nullptr : out.data(), size, 0x0102, c.len, val),
                  c.result);
        if (size > size_t{INT32_MAX}) {
            EXPECT_EQ(errno, EINVAL);
        }
        if (c.result < 0) {
            EXPECT_EQ(log_messages(), std::vector<std::string>{c.record});
            EXPECT_EQ(out, std::vector<uint8_t>(4096, 0xAA));  // untouched
            continue;
        }
        EXPECT_EQ(log_text(), "");
        uint16_t type = 0;
        uint16_t len = 0;
        std::memcpy(&type, out.data(), 2);  // host byte order
        std::memcpy(&len, out.data() + 2, 2);
        EXPECT_EQ(type, 0x0102);
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(std::memcmp(out.data() + 4, src.data(), c.len), 0);
        // The whole given size is cleared, nothing beyond it is touched.
        for (size_t i = 4 + c.len; i < c.size; ++i) {
            ASSERT_EQ(out[i], 0) << i;
        }
        for (size_t i = c.size; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 0xAA) << i;
        }
    }
}

TEST_F(RegTest, RefusedArgumentsTouchNothing) {
    const std::string cmd513(513, 'c');
    const std::string dump61(61, 'd');
    const std::string cmd513_lf = cmd513 + "\n";
    struct Case {
        const char *what;
        bool dump;
        const char *arg;
        std::string record;
    };
    const Case cases[] = {
        {"null command", false, nullptr, prefix() + "tech reg wrong cmd NULL.\r\n"},
        {"empty command", false, "", prefix() + "tech reg wrong cmd .\r\n"},
        {"1-character command", false, "x", prefix() + "tech reg wrong cmd x.\r\n"},
        // Cut by the log at 495 characters, keeping its line end.
        {"513-character command", false, cmd513.c_str(),
         (prefix() + "tech reg wrong cmd " + cmd513).substr(0, 493) + "\r\n"},
        {"null dump path", true, nullptr, prefix() + "tech reg wrong dump file: NULL.\r\n"},
        {"empty dump path", true, "", prefix() + "tech reg wrong dump file: .\r\n"},
        {"61-character dump path", true, dump61.c_str(),
         prefix() + "tech reg wrong dump file: " + dump61 + ".\r\n"},
        // Control bytes anywhere but a command's final line end; the record
        // shows them escaped, so that it stays one line.
        {"command with an inner line feed", false, "show a\nshow b",
         prefix() + "tech reg wrong cmd show a\\nshow b.\r\n"},
        {"command ending in two line feeds", false, "show a\n\n",
         prefix() + "tech reg wrong cmd show a\\n\\n.\r\n"},
        {"command ending in CR CR", false, "show a\r\r",
         prefix() + "tech reg wrong cmd show a\\r\\r.\r\n"},
        {"command with ESC and DEL", false, "show \x1b[2J\x7f",
         prefix() + "tech reg wrong cmd show \\x1b[2J\\x7f.\r\n"},
        {"over-long command with a line feed", false, cmd513_lf.c_str(),
         (prefix() + "tech reg wrong cmd " + cmd513).substr(0, 493) + "\r\n"},
        {"dump path with a line feed", true, "/var/a.core\n/etc/shadow",
         prefix() + "tech reg wrong dump file: /var/a.core\\n/etc/shadow.\r\n"},
        {"dump path ending in a line feed", true, "/var/a.core\n",
         prefix() + "tech reg wrong dump file: /var/a.core\\n.\r\n"},
        {"dump path with BEL", true, "/var/\a.core",
         prefix() + "tech reg wrong dump file: /var/\\x07.core.\r\n"},
    };
    // A cached connection stays as it is: a socket pair stands in for it.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    for (const bool connected : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (connected ? ", connected" : ", not connected"));
            clear_log();
            tech_reg_sock = connected ? pair[0] : -1;
            const int fds = tech_cli_test::open_fd_count();
            EXPECT_EQ(c.dump ? tech_reg_dump_file(c.arg) : tech_reg_diagnostic_cmd(c.arg), -1);
            EXPECT_EQ(records(), std::vector<std::string>{c.record});
            EXPECT_EQ(tech_reg_sock, connected ? pair[0] : -1);
            EXPECT_EQ(tech_cli_test::open_fd_count(), fds);  // no socket was created
            EXPECT_FALSE(exists(path(tech_cli::kCmdSpoolName)));
            EXPECT_FALSE(exists(path(tech_cli::kDumpSpoolName)));
        }
    }
    tech_reg_sock = -1;
    char byte;
    EXPECT_EQ(recv(pair[1], &byte, 1, MSG_DONTWAIT), -1);  // nothing was sent
    close(pair[0]);
    close(pair[1]);
}

TEST_F(RegTest, WithoutACollectorEveryRegistrationConnectsAnewAndSpools) {
    const std::string cmd512(512, 'm');
    const std::string dump60(60, 'p');
    struct Case {
        const char *what;
        bool dump;
        std::string arg;
        std::string entry;
    };
    const Case cases[] = {
        {"2-character command", false, "ab", "ab\n"},
        {"512-character command", false, cmd512, cmd512 + "\n"},
        {"command with CR LF", false, "show clock\r\n", "show clock\n"},
        {"command with a final CR", false, "show uptime\r", "show uptime\n"},
        {"command with a tab", false, "show\tlog", "show\tlog\n"},
        {"dump path with a tab", true, "/var/a\tb.core", "/var/a\tb.core\n"},
        {"1-character dump path", true, "/", "/\n"},
        {"60-character dump path", true, dump60, dump60 + "\n"},
        {"same command again", false, "ab", "ab\n"},
    };
    const int fds = tech_cli_test::open_fd_count();
    std::string cmd_spool;
    std::string dump_spool;
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            c.dump ? tech_reg_dump_file(c.arg.c_str()) : tech_reg_diagnostic_cmd(c.arg.c_str()), 0);
        EXPECT_EQ(tech_reg_sock, -1);
        EXPECT_EQ(tech_cli_test::open_fd_count(), fds);  // socket and lock closed
        (c.dump ? dump_spool : cmd_spool) += c.entry;
        expected.push_back(
            connect_fail(c.dump ? kDumpFunc : kCmdFunc, "No such file or directory"));
    }
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)), cmd_spool);
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kDumpSpoolName)), dump_spool);
    EXPECT_EQ(records(), expected);
}

TEST_F(RegTest, RecordsTravelBackToBackOnOneCachedConnection) {
    make_workdir();
    reg_test::Listener listener;
    ASSERT_TRUE(listener.start(path(tech_cli::kListenName)));

    EXPECT_EQ(tech_reg_diagnostic_cmd("show version"), 0);  // 12 characters
    const int32_t fd = tech_reg_sock;
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tech_reg_diagnostic_cmd("show version\r\n"), 0);
    EXPECT_EQ(tech_reg_dump_file("/var/a1.core"), 0);  // 12 characters
    EXPECT_EQ(tech_reg_sock, fd);
    drop_connection();

    const std::string bytes = listener.next_connection();
    const std::string cmd = record(0, "show version\n");
    const std::string dump = record(1, "/var/a1.core");
    ASSERT_EQ(cmd.size(), 17u);
    ASSERT_EQ(dump.size(), 16u);
    EXPECT_EQ(bytes, cmd + cmd + dump);
    EXPECT_EQ(records(), (std::vector<std::string>{
                             prefix() + "(tech_reg_diagnostic_cmd) tech regcmd show version\n.\r\n",
                             prefix() + "(tech_reg_diagnostic_cmd) tech regcmd show version\n.\r\n",
                             prefix() + "(tech_reg_dump_file) tech regdump: /var/a1.core.\r\n",
                         }));
    EXPECT_FALSE(exists(path(tech_cli::kCmdSpoolName)));
    EXPECT_FALSE(exists(path(tech_cli::kDumpSpoolName)));
}

TEST_F(RegTest, CommandsTooLongForARecordAreRefusedWhileConnected) {
    make_workdir();
    reg_test::Listener listener;
    ASSERT_TRUE(listener.start(path(tech_cli::kListenName)));
    int32_t fd = -1;
    // Raw 508 to 512 characters: 509 to 513 once the line feed is added.
    for (size_t raw = 508; raw <= 512; ++raw) {
        SCOPED_TRACE(raw);
        clear_log();
        EXPECT_EQ(tech_reg_diagnostic_cmd(std::string(raw, 'a').c_str()), -1);
        // The connection this registration opened (the first time) stays.
        ASSERT_GE(tech_reg_sock, 0);
        if (fd == -1) {
            fd = tech_reg_sock;
        }
        EXPECT_EQ(tech_reg_sock, fd);
        EXPECT_EQ(records(), (std::vector<std::string>{
                                 "tech-cli-lib: failed in func: tech_cli_make_tlv, line: 58\n",
                                 prefix() + "(tech_reg_diagnostic_cmd) make tlv fail.\r\n",
                             }));
    }
    // The longest that fits: 507 characters and the line feed, 512 bytes.
    EXPECT_EQ(tech_reg_diagnostic_cmd(std::string(507, 'b').c_str()), 0);
    EXPECT_EQ(tech_reg_sock, fd);
    drop_connection();
    const std::string bytes = listener.next_connection();
    EXPECT_EQ(bytes.size(), 512u);
    EXPECT_EQ(bytes, record(0, std::string(507, 'b') + "\n"));
    EXPECT_FALSE(exists(path(tech_cli::kCmdSpoolName)));
}

TEST_F(RegTest, CommandsTooLongForARecordAreSpooledWhileTheCollectorIsAbsent) {
    std::string expected;
    for (size_t raw = 508; raw <= 512; ++raw) {
        SCOPED_TRACE(raw);
        const std::string cmd(raw, static_cast<char>('a' + raw - 508));
        EXPECT_EQ(tech_reg_diagnostic_cmd(cmd.c_str()), 0);
        expected += cmd + "\n";
    }
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)), expected);
    EXPECT_EQ(tech_reg_sock, -1);
}

TEST_F(RegTest, SpoolLockHeldElsewhereFailsWithNothingWritten) {
    struct Case {
        bool dump;
        const char *func;
        const char *lock_name;
        int line;
    };
    const Case cases[] = {
        {false, kCmdFunc, tech_cli::kCmdLockName, 582},
        {true, kDumpFunc, tech_cli::kDumpLockName, 498},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.func);
        clear_log();
        tech_cli_test::LockHolder holder;
        ASSERT_TRUE(holder.hold(c.dump));
        EXPECT_EQ(
            c.dump ? tech_reg_dump_file("/var/log/x.core") : tech_reg_diagnostic_cmd("show clock"),
            -1);
        EXPECT_EQ(tech_reg_sock, -1);
        EXPECT_EQ(records(),
                  (std::vector<std::string>{
                      connect_fail(c.func, "No such file or directory"),
                      "tech-cli-lib: pid(" + pid_text() + ") lock file: " + path(c.lock_name) +
                          " fail, err: Resource temporarily unavailable.\r\n",
                      prefix() + "failed in func: " + c.func + ", line: " + std::to_string(c.line) +
                          ".\r\n",
                  }));
        EXPECT_FALSE(exists(path(tech_cli::kCmdSpoolName)));
        EXPECT_FALSE(exists(path(tech_cli::kDumpSpoolName)));
    }
}

// A spool whose last entry was cut (no line feed) gets one before the next
// registration's entry, so both stay on lines of their own; the exported
// writers still append exactly what they are given, and nothing is ever
// taken away.
TEST_F(RegTest, ARegistrationEndsACutSpoolLineFirst) {
    struct Step {
        const char *what;
        int (*act)();
        const char *cmd_spool;
        const char *dump_spool;
    };
    const Step steps[] = {
        {"first entry in an empty spool", [] { return tech_reg_diagnostic_cmd("show a"); },
         "show a\n", ""},
        {"spool ends a line: nothing added", [] { return tech_reg_diagnostic_cmd("show b"); },
         "show a\nshow b\n", ""},
        {"a writer leaves a piece", [] { return tech_cli_write_cmdfile("show pi", 7); },
         "show a\nshow b\nshow pi", ""},
        {"the writer goes on as given", [] { return tech_cli_write_cmdfile("ece", 3); },
         "show a\nshow b\nshow piece", ""},
        {"a registration ends the piece's line", [] { return tech_reg_diagnostic_cmd("show c"); },
         "show a\nshow b\nshow piece\nshow c\n", ""},
        {"cut dump entry", [] { return tech_cli_write_cmdfile("x", 1); },
         "show a\nshow b\nshow piece\nshow c\nx", ""},
        {"dump spool: empty, then a piece",
         [] {
             const int fd = tech_cli_open_dumpfile();
             const bool ok = fd >= 0 && write(fd, "/var/cu", 7) == 7;
             close(fd);
             return ok ? tech_reg_dump_file("/var/d.core") : -1;
         },
         "show a\nshow b\nshow piece\nshow c\nx", "/var/cu\n/var/d.core\n"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.act(), 0);
        EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)), step.cmd_spool);
        EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kDumpSpoolName)), step.dump_spool);
    }
}

// A real cut: a file-size limit stops an append part way. What went out
// of the entry is cut off again under the lock, so the next registration's
// line end cannot turn it into a registration nobody made; a line feed the
// append added to end a cut line before it stays.
TEST_F(RegTest, AnAppendCutByAFileSizeLimitLeavesNothingOfItsText) {
    struct Case {
        const char *what;
        std::string spool;  // before; 10000 bytes may be written in all
    };
    const Case cases[] = {
        {"a spool ending in a line feed", std::string(9995, 'x') + "\n"},  // 4 bytes fit
        {"a cut last line", std::string(9995, 'x')},  // its line feed and 4 bytes fit
    };
    make_workdir();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tech_cli_test::write_file(path(tech_cli::kCmdSpoolName), c.spool);
        const pid_t child = fork();
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            const rlimit low{10000, limit.rlim_max};
            setrlimit(RLIMIT_FSIZE, &low);
            const int32_t cut = tech_reg_diagnostic_cmd("show interfaces");
            setrlimit(RLIMIT_FSIZE, &limit);
            const int32_t next = tech_reg_diagnostic_cmd("show clock");
            _exit(cut == -1 && next == 0 ? 0 : 1);
        }
        ASSERT_EQ(tech_cli_test::wait_child(child), 0);
        EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)),
                  std::string(9995, 'x') + "\nshow clock\n");
    }
}

// Stored nowhere, so not registered: -1 although the lock was taken.
TEST_F(RegTest, SpoolAppendFailingAfterTheLockReturnsMinusOne) {
    struct Case {
        bool dump;
        const char *func;
        const char *spool;
        const char *write_func;
    };
    const Case cases[] = {
        {false, kCmdFunc, tech_cli::kCmdSpoolName, "tech_cli_write_cmdfile"},
        {true, kDumpFunc, tech_cli::kDumpSpoolName, "tech_cli_write_dumpfile"},
    };
    make_workdir();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.func);
        clear_log();
        ASSERT_EQ(mkdir(path(c.spool).c_str(), 0755), 0);  // cannot be opened for writing
        const int fds = tech_cli_test::open_fd_count();
        EXPECT_EQ(
            c.dump ? tech_reg_dump_file("/var/log/x.core") : tech_reg_diagnostic_cmd("show clock"),
            -1);
        EXPECT_EQ(tech_reg_sock, -1);
        EXPECT_EQ(tech_cli_test::open_fd_count(), fds);  // the lock was released
        const std::string pid = pid_text();
        EXPECT_EQ(records(), (std::vector<std::string>{
                                 connect_fail(c.func, "No such file or directory"),
                                 "tech-cli-lib: pid(" + pid + ") open file: " + path(c.spool) +
                                     " fail, err: Is a directory.\r\n",
                                 "tech-cli-lib: pid(" + pid + ") " + c.write_func +
                                     " fail, err: Is a directory.\r\n",
                             }));
    }
}

// A listener whose backlog is full never lets the connect finish: it gives
// up after five seconds and the registration spools.
TEST_F(RegTest, ConnectToAFullBacklogTimesOutAndSpools) {
    make_workdir();
    const std::string listen_path = path(tech_cli::kListenName);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, listen_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> pending;
    for (int i = 0; i < 16; ++i) {
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int r = connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        pending.push_back(s);
        if (r != 0 && errno == EAGAIN) {
            break;  // the backlog is full
        }
    }
    ASSERT_EQ(errno, EAGAIN);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tech_reg_diagnostic_cmd("show clock"), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(4));
    EXPECT_LT(waited, std::chrono::seconds(15));  // gave up, not forever
    EXPECT_EQ(tech_reg_sock, -1);
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)), "show clock\n");
    EXPECT_EQ(records(), std::vector<std::string>{connect_fail(kCmdFunc, "Connection timed out")});
    for (int s : pending) {
        close(s);
    }
    close(listener);
}

// The collector closes each connection after one record. The next send
// finds the connection gone before any byte went out (the process alive:
// SIGPIPE keeps its default action here), so the same call connects anew
// and sends the record there: nothing is lost, nothing is logged but the
// success line.
TEST_F(RegTest, ACollectorThatClosedTheConnectionGetsTheRecordOnAFreshOne) {
    tech_cli_test::CollectorProcess collector;
    ASSERT_TRUE(collector.start({"--close-after", "1"}));
    EXPECT_EQ(tech_reg_diagnostic_cmd("show first"), 0);
    ASSERT_GE(tech_reg_sock, 0);
    // Wait for the collector's end to be closed.
    pollfd p{tech_reg_sock, POLLRDHUP, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);

    clear_log();
    EXPECT_EQ(tech_reg_diagnostic_cmd("show second"), 0);
    EXPECT_GE(tech_reg_sock, 0);
    EXPECT_EQ(records(),
              std::vector<std::string>{prefix() + "(tech_reg_diagnostic_cmd) tech regcmd show "
                                                  "second\n.\r\n"});
    // That one is closed after its record too; the next registration
    // replaces it the same way.
    p = pollfd{tech_reg_sock, POLLRDHUP, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);

    EXPECT_EQ(tech_reg_dump_file("/var/third.core"), 0);
    EXPECT_GE(tech_reg_sock, 0);
    const std::string store = path("/mng/tech_support/.tech_collected.txt");
    EXPECT_TRUE(tech_cli_test::wait_until(
        [&] { return tech_cli_test::read_file(store).find("dump") != std::string::npos; }));
    EXPECT_EQ(collector.stop(), 0);
    EXPECT_EQ(tech_cli_test::read_file(store), tech_cli_test::own_line("cmd show first") +
                                                   tech_cli_test::own_line("cmd show second") +
                                                   tech_cli_test::own_line("dump /var/third.core"));
    EXPECT_FALSE(exists(path(tech_cli::kCmdSpoolName)));
}

// A collector that accepts but never reads: once the socket's send buffer
// is full, the send gives up after its five one-second retries.
TEST_F(RegTest, ACollectorThatStopsReadingFailsTheSendAfterItsBudget) {
    tech_cli_test::CollectorProcess collector;
    ASSERT_TRUE(collector.start({"--stop-reading"}));
    const std::string cmd(400, 'r');
    int sent = 0;
    int32_t result = 0;
    auto started = std::chrono::steady_clock::now();
    while (sent < 200) {
        started = std::chrono::steady_clock::now();
        result = tech_reg_diagnostic_cmd((cmd + std::to_string(sent)).c_str());
        if (result != 0) {
            break;
        }
        ++sent;
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(result, -1) << "the send buffer never filled";
    EXPECT_GT(sent, 0);
    EXPECT_GE(waited, std::chrono::seconds(4));
    EXPECT_LT(waited, std::chrono::seconds(15));
    EXPECT_EQ(tech_reg_sock, -1);
    const std::vector<std::string> recs = records();
    ASSERT_GE(recs.size(), 2u);
    EXPECT_EQ(recs.back(), prefix() +
                               "(tech_reg_diagnostic_cmd) tech sock fail, err: Resource "
                               "temporarily unavailable.\r\n");
    EXPECT_EQ(recs[recs.size() - 2].rfind("tech-cli-lib: write err 11(Resource temporarily "
                                          "unavailable), ret -1 len ",
                                          0),
              0u)
        << recs[recs.size() - 2];
    // The next registration opens a fresh connection, with room to send.
    EXPECT_EQ(tech_reg_dump_file("/var/next.core"), 0);
    EXPECT_GE(tech_reg_sock, 0);
    EXPECT_EQ(collector.stop(), 0);
}

// Every record of a registration names the process as tech_client_init
// recorded it.
TEST_F(RegTest, RecordsCarryTheProcessName) {
    const pid_t child = fork();
    if (child == 0) {
        tech_client_init("regd");
        const int32_t cmd = tech_reg_diagnostic_cmd("x");
        const int32_t dump = tech_reg_dump_file("/var/n.core");
        _exit(cmd == -1 && dump == 0 ? 0 : 1);
    }
    ASSERT_EQ(tech_cli_test::wait_child(child), 0);
    const std::string named = "tech-cli-lib(" + std::to_string(child) + ": regd): ";
    std::vector<std::string> mine;
    for (const std::string &r : records()) {
        if (r.find("tech reg") != std::string::npos || r.find("socket fail") != std::string::npos) {
            mine.push_back(r);
        }
    }
    EXPECT_EQ(mine, (std::vector<std::string>{
                        named + "tech reg wrong cmd x.\r\n",
                        named + "(tech_reg_dump_file) tech connect socket fail, err: No such file "
                                "or directory.\r\n",
                    }));
}

}  // namespace
