// Spool-lock contention between real processes: a holder takes the lock of
// a spool for a while (or for good), registrants without a collector come
// in meanwhile. A registrant waits for the lock at most 2 s in all, then
// gives up with the lock records; one that gets it within that time
// appends one whole line. Every registrant runs with an alarm, so a call
// that blocks fails the case. The working directory is on a memory file
// system where there is one, so that the holds of the lock are the
// library's and not the disk's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fault_util.h"
#include "lock_holder.h"
#include "runtime/working_names.h"
#include "shm_root.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::read_file;
using tech_cli_test::write_file;

constexpr long long kLockWaitMs = 2000;
// What a registration costs besides its wait for the lock, with room for a
// loaded machine or a memory checker.
constexpr long long kSlackMs = 300;
constexpr unsigned kAlarmSeconds = 5;
constexpr int kForever = -1;

struct ContentionCase {
    const char *name;
    bool dump;
    // How long the holder keeps the lock once the first registrant has come
    // to it; 0 for no holder, kForever.
    int hold_ms;
    int registrants;
    bool signals;    // a timer interrupts the registrants every millisecond
    int32_t result;  // what every registrant gets
    long long min_wait_ms;
    long long max_wait_ms;
};

void PrintTo(const ContentionCase &c, std::ostream *os) {
    *os << c.name;
}

const ContentionCase kCases[] = {
    {"FreeLock", false, 0, 1, false, 0, 0, kSlackMs},
    {"HeldBriefly", false, 40, 1, false, 0, 40, kLockWaitMs + kSlackMs},
    {"HeldBrieflyDump", true, 40, 1, false, 0, 40, kLockWaitMs + kSlackMs},
    // A holder slowed down by its disk: held for half the bound.
    {"HeldASecond", false, 1000, 1, false, 0, 1000, kLockWaitMs + kSlackMs},
    {"HeldASecondUnderSignals", true, 1000, 1, true, 0, 1000, kLockWaitMs + kSlackMs},
    {"HeldPastTheBound", false, kForever, 1, false, -1, kLockWaitMs, kLockWaitMs + kSlackMs},
    {"HeldPastTheBoundDump", true, kForever, 1, false, -1, kLockWaitMs, kLockWaitMs + kSlackMs},
    // Signals cut the sleeps short; the wait is still bounded by time.
    {"HeldPastTheBoundUnderSignals", false, kForever, 1, true, -1, kLockWaitMs,
     kLockWaitMs + kSlackMs},
    // Later registrants may come when the lock is already free again (under
    // a memory checker they start slowly); the first one waits the hold.
    {"EightWaitersWhileHeld", false, 60, 8, false, 0, 0, kLockWaitMs + kSlackMs},
    {"EightWaitersWhileHeldDump", true, 60, 8, false, 0, 0, kLockWaitMs + kSlackMs},
};

// What one registrant reports, in one pipe write.
struct Report {
    int32_t pid;
    int32_t result;
    int64_t wait_us;
};

void ignore_signal(int) {}

// A timer that sends SIGUSR1 every millisecond to a handler installed
// without SA_RESTART, so that every sleep of the caller is interrupted.
void interrupt_every_millisecond() {
    struct sigaction sa {};
    sa.sa_handler = ignore_signal;
    sigaction(SIGUSR1, &sa, nullptr);
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGUSR1;
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer) == 0) {
        const itimerspec every{{0, 1000000}, {0, 1000000}};
        timer_settime(timer, 0, &every, nullptr);
    }
}

std::string text_of(bool dump, int i) {
    return dump ? "/var/core/w" + std::to_string(i) + ".core" : "show waiter " + std::to_string(i);
}

class LockContentionTest : public tech_cli_test::TmpdirTest,
                           public ::testing::WithParamInterface<ContentionCase> {
  protected:
    void SetUp() override {
        TmpdirTest::SetUp();
        shm_ = std::make_unique<fault::ShmRoot>();
        if (!shm_->active()) {
            std::printf("[ note     ] on the test's own root: %s\n", shm_->reason().c_str());
        }
        char buf[512] = {};
        tech_cli_make_tmp_file(tech_cli::kDebugLogName, buf, sizeof buf);
        ASSERT_NE(buf[0], '\0');
        ASSERT_EQ(mkdir(path("/outside").c_str(), 0777), 0);
        write_file(victim(), std::string(4096, 'v'));
        victim_sum_ = fault::checksum(read_file(victim()));
    }
    void TearDown() override {
        shm_.reset();
        TmpdirTest::TearDown();
    }
    // Working paths below the root in use.
    std::string path(const std::string &name) const { return shm_->root_or(root()) + name; }
    std::string victim() const { return path("/outside/victim"); }
    uint64_t victim_sum_ = 0;

  private:
    std::unique_ptr<fault::ShmRoot> shm_;
};

TEST_P(LockContentionTest, WaitsABoundedTimeAndAppendsWholeLines) {
    const ContentionCase &c = GetParam();
    tech_cli_test::LockHolder holder;
    if (c.hold_ms != 0) {
        ASSERT_TRUE(holder.hold(c.dump, kAlarmSeconds * 4));
    }

    int reports[2];
    ASSERT_EQ(pipe(reports), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < c.registrants; ++i) {
        pids.push_back(tech_cli_test::fork_child([&, i] {
            close(reports[0]);
            alarm(kAlarmSeconds);
            if (c.signals) {
                interrupt_every_millisecond();
            }
            const std::string text = text_of(c.dump, i);
            const long long start = fault::now_us();
            const int32_t r =
                c.dump ? tech_reg_dump_file(text.c_str()) : tech_reg_diagnostic_cmd(text.c_str());
            const Report report{static_cast<int32_t>(getpid()), r, fault::now_us() - start};
            (void)!write(reports[1], &report, sizeof report);
            return 0;
        }));
    }
    close(reports[1]);
    if (c.hold_ms > 0) {
        // The first registrant has logged its failed connect, so it is at
        // the lock or about to be: from now on the lock stays held hold_ms.
        const std::string log = path(tech_cli::kDebugLogName);
        const long long deadline = fault::now_ms() + 10000;
        while (read_file(log).find("tech connect socket fail") == std::string::npos &&
               fault::now_ms() < deadline) {
            usleep(500);
        }
        usleep(static_cast<useconds_t>(c.hold_ms) * 1000);
        holder.release();
    }
    for (const pid_t pid : pids) {
        int status = 0;
        ASSERT_TRUE(tech_cli_test::wait_status(pid, (kAlarmSeconds + 5) * 1000, &status));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "a registrant blocked or crashed: " << tech_cli_test::describe_status(status);
    }
    holder.release();
    std::vector<Report> got;
    Report report{};
    while (read(reports[0], &report, sizeof report) == sizeof report) {
        got.push_back(report);
    }
    close(reports[0]);
    ASSERT_EQ(got.size(), static_cast<size_t>(c.registrants));

    const char *func = c.dump ? "tech_reg_dump_file" : "tech_reg_diagnostic_cmd";
    const std::string lock_path = path(c.dump ? tech_cli::kDumpLockName : tech_cli::kCmdLockName);
    std::map<std::string, std::vector<std::string>> records_of;  // by "(pid" of the record
    for (const std::string &r :
         tech_cli_test::log_records(read_file(path(tech_cli::kDebugLogName)))) {
        const size_t open = r.find('(');
        const size_t close_at = r.find_first_of(":)", open);
        records_of[r.substr(open + 1, close_at - open - 1)].push_back(r);
    }
    long long longest = 0;
    for (const Report &r : got) {
        SCOPED_TRACE("registrant " + std::to_string(r.pid));
        EXPECT_EQ(r.result, c.result);
        EXPECT_GE(r.wait_us, c.min_wait_ms * 1000);
        EXPECT_LT(r.wait_us, c.max_wait_ms * 1000);
        longest = std::max<long long>(longest, r.wait_us);
        const std::string pid = std::to_string(r.pid);
        std::vector<std::string> want = {
            "tech-cli-lib(" + pid + ": ): (" + func +
            ") tech connect socket fail, err: " + fault::err_text(ENOENT) + ".\r\n"};
        if (c.result == -1) {
            // One lock record however many tries it took.
            want.push_back("tech-cli-lib: pid(" + pid + ") lock file: " + lock_path +
                           " fail, err: " + fault::err_text(EAGAIN) + ".\r\n");
            want.push_back("tech-cli-lib(" + pid + ": ): failed in func: " + func +
                           ", line: " + (c.dump ? "498" : "582") + ".\r\n");
        }
        EXPECT_EQ(records_of[pid], want);
    }

    if (c.hold_ms > 0) {
        EXPECT_GE(longest, c.hold_ms * 1000LL) << "nobody waited for the holder";
    }

    // Every registrant that got the lock left exactly its own whole line.
    std::multiset<std::string> want_lines;
    if (c.result == 0) {
        for (int i = 0; i < c.registrants; ++i) {
            want_lines.insert(text_of(c.dump, i) + "\n");
        }
    }
    const std::vector<std::string> lines = tech_cli_test::split_lines(
        read_file(path(c.dump ? tech_cli::kDumpSpoolName : tech_cli::kCmdSpoolName)));
    EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), want_lines);
    EXPECT_EQ(fault::checksum(read_file(victim())), victim_sum_);
    std::printf("[ figures  ] %s: longest registration %lld us\n", c.name, longest);
}

INSTANTIATE_TEST_SUITE_P(Holders, LockContentionTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
