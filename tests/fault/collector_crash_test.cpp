// The collector killed with SIGKILL in the middle of a stream of
// registrations from several processes, then restarted. Every registration
// must return 0 or -1 within the send's retry budget plus the connect bound,
// no process may die of SIGPIPE, and every registration that returned 0 must
// end up in the collector's store or in a spool - except the ones the
// kernel had already taken into the dead collector's socket buffers, which
// no one can recover since records are never acknowledged. Those are
// counted and printed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fault_util.h"
#include "format/store_line.h"
#include "runtime/working_names.h"
#include "tech_cli.h"
#include "test_support.h"

#ifndef TECH_COLLECTOR_PATH
#define TECH_COLLECTOR_PATH ""
#endif

namespace {

using tech_cli_test::read_file;
using tech_cli_test::write_file;

constexpr int kProcs = 6;
constexpr int kPerProc = 400;
// Five one-second send retries, the five-second connect bound, and slack.
constexpr long long kBoundUs = 12000000;

// A running tech-collector, stopped by its pid.
struct Collector {
    pid_t pid = -1;

    bool start(std::vector<std::string> args = {}) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        args.insert(args.begin(), TECH_COLLECTOR_PATH);
        pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            std::vector<char *> argv;
            for (auto &a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        // Wait for its "ready" line.
        std::string got;
        const long long deadline = fault::now_ms() + 10000;
        while (got.find("ready\n") == std::string::npos && fault::now_ms() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[64];
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                got.append(buf, static_cast<std::size_t>(n));
            }
        }
        close(out[0]);
        return got.find("ready\n") != std::string::npos;
    }

    // Stops it with sig and reaps it; its exit status, or -1.
    int stop(int sig) {
        if (pid <= 0) {
            return -1;
        }
        kill(pid, sig);
        int status = 0;
        fault::wait_child(pid, 10000, &status);
        pid = -1;
        return status;
    }

    ~Collector() { stop(SIGKILL); }
};

// One registration as a worker saw it.
struct Outcome {
    int proc = 0;
    int n = 0;
    bool dump = false;
    int rc = 0;
    long long start_us = 0;
    long long end_us = 0;

    std::string text() const {
        char buf[80];
        if (dump) {
            std::snprintf(buf, sizeof buf, "/var/crash/p%d/n%04d.core", proc, n);
        } else {
            std::snprintf(buf, sizeof buf, "crash p%d n%04d", proc, n);
        }
        return buf;
    }
    // The collector's store line for it.
    std::string store_line() const {
        return tech_cli::format::encode_store_line(
            dump ? tech_cli::format::Kind::kDump : tech_cli::format::Kind::kCommand, text());
    }
};

class CollectorCrashTest : public tech_cli_test::TmpdirTest {
  protected:
    void SetUp() override {
        TmpdirTest::SetUp();
        dir_ = std::make_unique<fault::ShortRoot>(root());
    }
    void TearDown() override {
        dir_.reset();
        TmpdirTest::TearDown();
    }
    std::string at(const std::string &name) const { return dir_->path(name); }
    std::string store() const { return at(tech_cli::kStoreName); }
    std::size_t store_lines() const { return fault::split_lines(read_file(store())).size(); }

    std::unique_ptr<fault::ShortRoot> dir_;
};

TEST_F(CollectorCrashTest, NothingClaimedIsLostBeyondTheDeadBuffer) {
    if (std::string(TECH_COLLECTOR_PATH).empty() || access(TECH_COLLECTOR_PATH, X_OK) != 0) {
        GTEST_SKIP() << "tech-collector is not built";
    }
    Collector first;
    ASSERT_TRUE(first.start()) << "first collector never became ready";

    std::vector<pid_t> workers;
    for (int p = 0; p < kProcs; ++p) {
        workers.push_back(fault::fork_child([this, p] {
            signal(SIGPIPE, SIG_DFL);  // a send that raised it would kill us
            std::ostringstream out;
            for (int n = 0; n < kPerProc; ++n) {
                Outcome o;
                o.proc = p;
                o.n = n;
                o.dump = n % 3 == 2;
                o.start_us = fault::now_us();
                o.rc = o.dump ? tech_reg_dump_file(o.text().c_str())
                              : tech_reg_diagnostic_cmd(o.text().c_str());
                o.end_us = fault::now_us();
                out << o.n << ' ' << o.dump << ' ' << o.rc << ' ' << o.start_us << ' ' << o.end_us
                    << '\n';
                usleep(2000);
            }
            write_file(at("/outcomes.") + std::to_string(p), out.str());
            return 0;
        }));
    }

    // Kill the collector once a fifth of the stream has reached its store,
    // keep it down for a while so that writers spool, then restart it.
    const long long wait_until = fault::now_ms() + 30000;
    while (store_lines() < kProcs * kPerProc / 5 && fault::now_ms() < wait_until) {
        usleep(1000);
    }
    const long long kill_us = fault::now_us();
    const int killed = first.stop(SIGKILL);
    const long long dead_us = fault::now_us();
    EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL);
    const std::size_t stored_before_kill = store_lines();
    usleep(300000);
    Collector second;
    ASSERT_TRUE(second.start()) << "restarted collector never became ready";
    const long long back_us = fault::now_us();

    for (pid_t pid : workers) {
        int status = 0;
        ASSERT_TRUE(fault::wait_child(pid, 300000, &status)) << "a worker hung";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "worker: " << fault::describe_status(status);
    }
    const int stopped = second.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << fault::describe_status(stopped);
    // A writer refused by the restarted collector's drain may have spooled
    // after it: a last drain moves that in too.
    pid_t once = fault::fork_child([] {
        execl(TECH_COLLECTOR_PATH, TECH_COLLECTOR_PATH, "--once", static_cast<char *>(nullptr));
        return 127;
    });
    int once_status = 0;
    ASSERT_TRUE(fault::wait_child(once, 30000, &once_status));
    EXPECT_TRUE(WIFEXITED(once_status) && WEXITSTATUS(once_status) == 0)
        << fault::describe_status(once_status);

    std::vector<Outcome> all;
    for (int p = 0; p < kProcs; ++p) {
        std::istringstream in(read_file(at("/outcomes.") + std::to_string(p)));
        Outcome o;
        o.proc = p;
        while (in >> o.n >> o.dump >> o.rc >> o.start_us >> o.end_us) {
            all.push_back(o);
        }
    }
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kProcs * kPerProc));

    std::set<std::string> kept;
    for (std::string line : fault::split_lines(read_file(store()))) {
        line.pop_back();
        kept.insert(line);
    }
    for (const char *spool :
         {"/mng/tech_support/.tech_cmd.txt", "/mng/tech_support/.tech_dump.txt"}) {
        const bool dump = std::string(spool).find("dump") != std::string::npos;
        for (std::string line : fault::split_lines(read_file(at(spool)))) {
            ASSERT_EQ(line.back(), '\n') << "torn spool line [" << line << "]";
            line.pop_back();
            kept.insert(tech_cli::format::encode_store_line(
                dump ? tech_cli::format::Kind::kDump : tech_cli::format::Kind::kCommand, line));
        }
    }
    std::set<std::string> attempted;
    for (const Outcome &o : all) {
        attempted.insert(o.store_line());
    }
    for (const std::string &k : kept) {
        EXPECT_TRUE(attempted.count(k)) << "kept a registration nobody made: [" << k << "]";
    }

    long long slowest = 0;
    int ok = 0, failed = 0, failed_while_down = 0, lost_in_dead_buffer = 0, failed_but_kept = 0;
    for (const Outcome &o : all) {
        EXPECT_TRUE(o.rc == 0 || o.rc == -1) << o.text() << " returned " << o.rc;
        slowest = std::max(slowest, o.end_us - o.start_us);
        const bool is_kept = kept.count(o.store_line()) != 0;
        if (o.rc != 0) {
            ++failed;
            failed_but_kept += is_kept;
            // While it was down, spool appends of the writers meet on the
            // lock, which is taken without waiting.
            failed_while_down += o.end_us >= kill_us && o.start_us < back_us;
            continue;
        }
        ++ok;
        if (is_kept) {
            continue;
        }
        // Only the dead collector could have taken it without keeping it,
        // and it took nothing after it was gone.
        if (o.start_us < dead_us) {
            ++lost_in_dead_buffer;
        } else {
            ADD_FAILURE() << o.text() << " returned 0 after the kill (" << o.start_us - dead_us
                          << " us) and is neither stored nor spooled";
        }
    }
    EXPECT_LT(slowest, kBoundUs) << "a registration blocked past the retry and connect bounds";
    std::printf(
        "[ figures  ] %d registrations from %d processes: %d returned 0, %d returned -1 "
        "(%d while the collector was down or starting, %d kept anyway)\n"
        "[ figures  ] collector killed after %zu stored (kill took %lld us); "
        "%d returned 0 but were lost in the dead collector's socket buffers\n"
        "[ figures  ] slowest registration %lld us\n",
        kProcs * kPerProc, kProcs, ok, failed, failed_while_down, failed_but_kept,
        stored_before_kill, dead_us - kill_us, lost_in_dead_buffer, slowest);
    RecordProperty("lost_in_dead_buffer", lost_in_dead_buffer);
}

}  // namespace
