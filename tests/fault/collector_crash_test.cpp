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

namespace {

using tech_cli_test::read_file;
using tech_cli_test::write_file;

constexpr int kProcs = 6;
constexpr int kPerProc = 400;
// Five one-second send retries, the five-second connect bound, and slack.
constexpr long long kBoundUs = 12000000;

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
    std::size_t store_lines() const {
        return tech_cli_test::split_lines(read_file(store())).size();
    }

    std::unique_ptr<fault::ShortRoot> dir_;
};

TEST_F(CollectorCrashTest, NothingClaimedIsLostBeyondTheDeadBuffer) {
    if (access(tech_cli_test::collector_path().c_str(), X_OK) != 0) {
        GTEST_SKIP() << "tech-collector is not built";
    }
    tech_cli_test::CollectorOptions opt;
    opt.alarm_s = 300;  // the workers' whole stream, slowed by the restart
    tech_cli_test::CollectorProcess first;
    ASSERT_TRUE(first.start({}, opt)) << "first collector never became ready";

    std::vector<pid_t> workers;
    for (int p = 0; p < kProcs; ++p) {
        workers.push_back(tech_cli_test::fork_child([this, p] {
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
    EXPECT_EQ(killed, 128 + SIGKILL);
    const std::size_t stored_before_kill = store_lines();
    // Down until the writers have met its absence: a registration spooled.
    EXPECT_TRUE(tech_cli_test::wait_until(
        [&] {
            return !read_file(at("/mng/tech_support/.tech_cmd.txt")).empty() ||
                   !read_file(at("/mng/tech_support/.tech_dump.txt")).empty();
        },
        30000))
        << "no writer spooled while the collector was down";
    tech_cli_test::CollectorProcess second;
    ASSERT_TRUE(second.start({}, opt)) << "restarted collector never became ready";
    const long long back_us = fault::now_us();

    for (pid_t pid : workers) {
        int status = 0;
        ASSERT_TRUE(tech_cli_test::wait_status(pid, 300000, &status)) << "a worker hung";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "worker: " << tech_cli_test::describe_status(status);
    }
    EXPECT_EQ(second.stop(SIGTERM), 0) << second.errors();
    // A writer refused by the restarted collector's drain may have spooled
    // after it: a last drain moves that in too.
    const tech_cli_test::OnceResult once = tech_cli_test::run_collector_once();
    ASSERT_EQ(once.status, 0) << once.err;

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
    for (std::string line : tech_cli_test::split_lines(read_file(store()))) {
        line.pop_back();
        // Sent ones carry the workers' ids, drained spool entries none;
        // either way it is the same registration.
        tech_cli::format::Kind kind;
        std::string value;
        tech_cli::format::Sender sender;
        ASSERT_TRUE(tech_cli::format::decode_store_line(line, &kind, &value, &sender)) << line;
        EXPECT_TRUE(!sender.known || (sender.uid == geteuid() && sender.gid == getegid())) << line;
        kept.insert(tech_cli::format::encode_store_line(kind, value));
    }
    for (const char *spool :
         {"/mng/tech_support/.tech_cmd.txt", "/mng/tech_support/.tech_dump.txt"}) {
        const bool dump = std::string(spool).find("dump") != std::string::npos;
        for (std::string line : tech_cli_test::split_lines(read_file(at(spool)))) {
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
