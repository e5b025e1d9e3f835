// The support library's own promises, the ones every other test leans on:
// a hung child is killed and reported within its bound, programs run with
// the options asked for and are cut off at their time-out, the collector
// launcher knows a collector that never got ready, and the log splitter
// keeps a record's own line feeds.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace tech_cli_test;

TEST(SupportWait, ReportsExitCodesAndSignals) {
    const struct {
        const char *what;
        std::function<int()> fn;
        int expected;
    } cases[] = {
        {"exit 0", [] { return 0; }, 0},
        {"exit 3", [] { return 3; }, 3},
        {"SIGTERM", [] { return ::raise(SIGTERM), 0; }, 128 + SIGTERM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(wait_child(fork_child(c.fn)), c.expected);
    }
}

TEST(SupportWait, KillsAChildThatOutlivesItsBound) {
    const pid_t pid = fork_child([] {
        ::alarm(30);  // should the kill not come
        for (;;) {
            ::pause();
        }
        return 0;
    });
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    EXPECT_FALSE(wait_status(pid, 200, &status));
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << describe_status(status);
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);  // reaped, not left as a zombie
    EXPECT_EQ(errno, ESRCH);
}

class SupportRun : public TmpdirTest {};

TEST_F(SupportRun, PassesOptionsAndCapturesBothStreams) {
    write_file(root() + "/in.txt", "from stdin\n");
    ProgramOptions opt;
    opt.env = {{"SUPPORT_TEST_VALUE", "x y"}};
    opt.stdin_path = root() + "/in.txt";
    opt.cwd = root();
    const ProgramResult r = run_program(
        {"sh", "-c", "echo \"$SUPPORT_TEST_VALUE\"; pwd; cat; echo oops >&2; exit 4"}, opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "x y\n" + root() + "\nfrom stdin\n");
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_EQ(run_program({root() + "/no-such-program"}).status, 127);
    EXPECT_EQ(run_program({"sh", "-c", "kill -KILL $$"}).status, 128 + SIGKILL);
}

TEST_F(SupportRun, CutsOffAProgramAtItsTimeOut) {
    ProgramOptions opt;
    opt.timeout_s = 1;
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = run_program({"sleep", "30"}, opt);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, kTimedOut);
    EXPECT_LT(seconds_since(start), 10.0);
}

class SupportCollector : public TmpdirTest {};

TEST_F(SupportCollector, StartsStopsAndKnowsOneThatNeverGotReady) {
    CollectorProcess good;
    ASSERT_TRUE(good.start()) << good.errors();
    const pid_t pid = good.pid();
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_EQ(good.stop(), 0) << good.errors();
    EXPECT_EQ(::kill(pid, 0), -1);

    CollectorProcess bad;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(bad.start({"--no-such-option"}));
    EXPECT_LT(seconds_since(start), 15.0);
    EXPECT_EQ(bad.stop(), 2);
    EXPECT_NE(bad.errors().find("unknown option '--no-such-option'"), std::string::npos)
        << bad.errors();
}

TEST(SupportLog, SplitsRecordsAtTheirTimeStamps) {
    const std::string log =
        "Dec 22 17:56:19 first.\r\n"
        "Dec  2 07:06:09 added: show a\nb.\n"
        "Dec 22 17:56:20 last, no line end";
    EXPECT_EQ(log_records(log),
              (std::vector<std::string>{"first.\r\n", "added: show a\nb.\n", "last, no line end"}));
    EXPECT_EQ(split_lines("a\nb\n\nc"), (std::vector<std::string>{"a\n", "b\n", "\n", "c"}));
}

}  // namespace
