// A process whose timer interrupts it every 50 microseconds (SIGALRM with a
// handler installed without SA_RESTART, as some daemons run) loses no
// registration: every bounded wait that a signal cuts short (the poll of a
// send, of a receive, the connect to a full backlog, the spool lock's
// pauses) resumes for the time that remains instead of spending a retry or
// giving up. The waits are checked one by one against peers that become
// ready only after a while, then whole registrations against the real
// collector and against the spool.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fault_util.h"
#include "runtime/working_names.h"
#include "shm_root.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::fork_child;
using tech_cli_test::read_file;
using tech_cli_test::wait_child;

// How long each peer keeps the caller waiting before it becomes ready.
constexpr int kPeerDelayMs = 300;

volatile sig_atomic_t g_interrupts = 0;

void count_interrupt(int) {
    g_interrupts = g_interrupts + 1;
}

// SIGALRM every 50 us to a handler without SA_RESTART: every wait of this
// process in poll, connect or a sleep is cut short again and again.
void start_timer_signal() {
    struct sigaction sa {};
    sa.sa_handler = count_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, nullptr);
    const itimerval every{{0, 50}, {0, 50}};
    setitimer(ITIMER_REAL, &every, nullptr);
}

void stop_timer_signal() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
}

void fill_send_buffer(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(512, 'f');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
}

// Reads whatever arrives on fd until nothing more came for half a second.
void drain(int fd) {
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 500) == 1 && read(fd, buf, sizeof buf) > 0) {
    }
}

sockaddr_un address_of(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// One wait of the library met by a timer-interrupted caller. setup runs in
// the parent before the fork and returns the descriptor the child works
// on; op runs in the child under the timer and returns the call's result;
// release runs in the parent kPeerDelayMs after the child started and
// makes the peer ready.
struct Scene {
    int child_fd = -1;
    std::vector<int> keep;  // the parent's descriptors, closed at the end
    std::function<void()> release;
};

struct WaitCase {
    const char *name;
    std::function<Scene(const std::string &root)> setup;
    std::function<int32_t(int fd)> op;
    int32_t want;
};

void PrintTo(const WaitCase &c, std::ostream *os) {
    *os << c.name;
}

const std::string kRecord(100, 'r');

Scene full_socket_pair() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    fill_send_buffer(sv[0]);
    const int reader = sv[1];
    return Scene{sv[0], {sv[0], sv[1]}, [reader] { drain(reader); }};
}

const WaitCase kWaitCases[] = {
    {"BudgetedSendToAFullSocket", [](const std::string &) { return full_socket_pair(); },
     [](int fd) { return tech_cli_sock_send_nbk(fd, kRecord.data(), kRecord.size()); },
     static_cast<int32_t>(kRecord.size())},
    {"BlockingSendToAFullSocket", [](const std::string &) { return full_socket_pair(); },
     [](int fd) { return tech_cli_sock_send(fd, kRecord.data(), kRecord.size()); },
     static_cast<int32_t>(kRecord.size())},
    {"BudgetedWriteToAFullPipe",
     [](const std::string &) {
         int p[2];
         EXPECT_EQ(pipe(p), 0);
         fill_send_buffer(p[1]);
         fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
         const int reader = p[0];
         return Scene{p[1], {p[0], p[1]}, [reader] { drain(reader); }};
     },
     [](int fd) { return tech_cli_write_times(fd, kRecord.data(), kRecord.size(), 5); },
     static_cast<int32_t>(kRecord.size())},
    {"ReceiveOfARecordInTwoParts",
     [](const std::string &) {
         int sv[2];
         socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
         EXPECT_EQ(write(sv[1], "abc", 3), 3);
         const int peer = sv[1];
         return Scene{sv[0], {sv[0], sv[1]}, [peer] { EXPECT_EQ(write(peer, "defgh", 5), 5); }};
     },
     [](int fd) {
         char buf[8];
         const int32_t r = tech_cli_sock_recv(fd, buf, sizeof buf);
         return r == 8 && std::memcmp(buf, "abcdefgh", 8) == 0 ? r : -2;
     },
     8},
    // A listener whose backlog is full: the connect waits in the kernel
    // until the listener accepts the connection ahead of it.
    {"ConnectToAFullBacklog",
     [](const std::string &root) {
         const std::string path = root + "/full.sock";
         const sockaddr_un addr = address_of(path);
         const int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
         EXPECT_EQ(bind(lfd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
         EXPECT_EQ(listen(lfd, 0), 0);
         Scene s;
         s.keep.push_back(lfd);
         for (int i = 0; i < 16; ++i) {
             const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
             s.keep.push_back(c);
             if (connect(c, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
                 EXPECT_EQ(errno, EAGAIN);
                 break;  // the backlog is full
             }
         }
         s.child_fd = tech_cli_sock_unix();
         s.keep.push_back(s.child_fd);
         s.release = [lfd] {
             // Accept everything queued, the child's connect included.
             fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) | O_NONBLOCK);
             const long long end = fault::now_ms() + 1000;
             while (fault::now_ms() < end) {
                 const int c = accept(lfd, nullptr, nullptr);
                 if (c >= 0) {
                     close(c);
                 } else {
                     usleep(1000);
                 }
             }
         };
         return s;
     },
     [](int fd) {
         char buf[512] = {};
         std::snprintf(buf, sizeof buf, "%s/full.sock", getenv("TMPDIR"));
         return tech_cli_sock_connect(fd, buf);
     },
     0},
};

class SignalRetryTest : public tech_cli_test::TmpdirTest,
                        public ::testing::WithParamInterface<WaitCase> {};

// The child reports its result, how long the call took and how often the
// timer interrupted it, in one pipe write.
struct Report {
    int32_t result;
    int32_t err;
    int64_t waited_us;
    int64_t interrupts;
};

TEST_P(SignalRetryTest, AnInterruptedWaitResumesForTheTimeLeft) {
    const WaitCase &c = GetParam();
    Scene scene = c.setup(root());
    ASSERT_GE(scene.child_fd, 0);
    tech_cli_test::Pipe reports;
    tech_cli_test::Pipe started;
    const pid_t child = fork_child([&] {
        reports.close_read();
        started.close_read();
        start_timer_signal();
        const long long start = fault::now_us();
        (void)!write(started.w, "s", 1);
        errno = 0;
        const int32_t r = c.op(scene.child_fd);
        const Report report{r, errno, fault::now_us() - start, g_interrupts};
        stop_timer_signal();
        (void)!write(reports.w, &report, sizeof report);
        return 0;
    });
    reports.close_write();
    started.close_write();
    // The peer's delay counts from the child's start, however slowly a
    // loaded machine lets it come to its call.
    ASSERT_EQ(tech_cli_test::read_bounded(started.r, 1, 20000), "s");
    usleep(kPeerDelayMs * 1000);
    scene.release();
    Report report{};
    const std::string got = tech_cli_test::read_bounded(reports.r, sizeof report, 20000);
    ASSERT_EQ(got.size(), sizeof report) << "the child reported nothing";
    std::memcpy(&report, got.data(), sizeof report);
    EXPECT_EQ(wait_child(child, 20000), 0);
    for (const int fd : scene.keep) {
        close(fd);
    }
    EXPECT_EQ(report.result, c.want) << "errno " << report.err << " (" << strerror(report.err)
                                     << ") after " << report.waited_us << " us";
    // It really waited for the peer, and was interrupted all along.
    EXPECT_GE(report.waited_us, (kPeerDelayMs - 50) * 1000LL);
    EXPECT_GT(report.interrupts, 100);
    std::printf("[ figures  ] %s: waited %lld us, %lld interrupts\n", c.name,
                static_cast<long long>(report.waited_us),
                static_cast<long long>(report.interrupts));
}

INSTANTIATE_TEST_SUITE_P(Waits, SignalRetryTest, ::testing::ValuesIn(kWaitCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- whole registrations under the timer ----------------------------------

constexpr int kProcesses = 4;
constexpr int kPerProcess = 500;

std::string text_of(int process, int i) {
    return "show timer " + std::to_string(process) + " " + std::to_string(i);
}

// Runs kProcesses children, each registering kPerProcess distinct commands
// under the timer; returns how many registrations did not return 0.
int register_under_timer() {
    std::vector<pid_t> children;
    tech_cli_test::Pipe failures;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(fork_child([&, p] {
            failures.close_read();
            start_timer_signal();
            int32_t failed = 0;
            for (int i = 0; i < kPerProcess; ++i) {
                if (tech_reg_diagnostic_cmd(text_of(p, i).c_str()) != 0) {
                    ++failed;
                }
            }
            stop_timer_signal();
            (void)!write(failures.w, &failed, sizeof failed);
            return g_interrupts > 10 ? 0 : 3;  // 3: the timer never ran
        }));
    }
    failures.close_write();
    int total = 0;
    for (const pid_t child : children) {
        EXPECT_EQ(wait_child(child, 120000), 0);
    }
    int32_t failed = 0;
    while (read(failures.r, &failed, sizeof failed) == sizeof failed) {
        total += failed;
    }
    return total;
}

std::multiset<std::string> wanted(const std::string &prefix) {
    std::multiset<std::string> out;
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kPerProcess; ++i) {
            out.insert(prefix + text_of(p, i));
        }
    }
    return out;
}

// Store lines may carry the sender after a TAB; the registration is before.
std::multiset<std::string> store_entries(const std::string &text) {
    std::multiset<std::string> out;
    for (std::string line : tech_cli_test::split_lines(text)) {
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        out.insert(line.substr(0, line.find('\t')));
    }
    return out;
}

class TimerRegistrationTest : public tech_cli_test::TmpdirTest {};

TEST_F(TimerRegistrationTest, EveryRegistrationReachesTheCollector) {
    tech_cli_test::CollectorProcess collector;
    ASSERT_TRUE(collector.start());
    EXPECT_EQ(register_under_timer(), 0);
    const std::string store = path(tech_cli::kStoreName);
    const std::multiset<std::string> want = wanted("cmd ");
    EXPECT_TRUE(tech_cli_test::wait_until(
        [&] { return store_entries(read_file(store)).size() >= want.size(); }, 30000));
    EXPECT_EQ(collector.stop(), 0);
    EXPECT_EQ(store_entries(read_file(store)), want);
    EXPECT_FALSE(tech_cli_test::exists(path(tech_cli::kCmdSpoolName))) << "nothing spooled";
}

// Without a collector the processes meet on the spool lock, whose pauses
// the timer cuts short.
TEST_F(TimerRegistrationTest, WithoutACollectorEveryRegistrationIsSpooled) {
    const fault::ShmRoot shm;  // the lock's holds are the library's, not the disk's
    const std::string spool = shm.root_or(root()) + tech_cli::kCmdSpoolName;
    EXPECT_EQ(register_under_timer(), 0);
    EXPECT_EQ(store_entries(read_file(spool)), wanted(""));
}

}  // namespace
