// The stand-in engine itself: builder and walker, offers, execute calls,
// the lumo worker (queued and early), scripted faults, displays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostsim.h"
#include "tech_cli_engine.h"
#include "test_records.h"

namespace {

// The engine hands back a heap buffer that the caller must release with free. Building the string
// from the reported length, not from a terminator, keeps every byte that was printed.
std::string display_text(hs_display *d) {
    size_t len = 0;
    char *p = hs_display_text(d, &len);
    std::string s(p, len);
    std::free(p);
    return s;
}

// The text is cut to what fits in 2048 bytes, while the count comes from hs_offers itself and does
// not depend on the buffer. Pass count when a test needs the number of offers and not just their
// text.
std::string offers(const char *mode, const char *partial, size_t *count = nullptr) {
    char buf[2048];
    size_t n = hs_offers(mode, partial, buf, sizeof buf);
    if (count)
        *count = n;
    return buf;
}

// Prints "<user>:<line>".
void echo_cmd(hs_exec *ex, void *user) {
    // user goes straight to %s, so it must be a C string. The definitions below that pass nullptr
    // are the ones the engine is expected to refuse, so this handler is not reached with a null
    // user.
    hs_out_printf(ex, "%s:%s\n", static_cast<const char *>(user), hs_exec_line(ex));
}

// Engine state is global to the process, so each test starts from hs_reset and two known commands
// that share the keyword "show". Tests that count offers or log records rely on that starting
// point.
class HostsimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hs_reset();
        display_ = hs_display_new();
        ASSERT_EQ(hs_define("exec", "show clock", "Clock", echo_cmd, (void *)"clock"), 0);
        ASSERT_EQ(hs_define("exec", "show version", "Version", echo_cmd, (void *)"version"), 0);
    }
    void TearDown() override {
        // Lumo jobs run on another thread. Draining them here keeps a late job from running on
        // into the next test's hs_reset.
        EXPECT_EQ(hs_lumo_wait_idle(5000), 0);
        hs_display_free(display_);
    }
    hs_display *display_ = nullptr;
};

TEST_F(HostsimTest, SessionRunsDefinedCommandsAndReportsBadLines) {
    hs_session *s = hs_session_new(display_);
    EXPECT_STREQ(hs_session_mode(s), "exec");
    // The doubled space and the line ending are there on purpose: the handler is expected to see
    // the normalised line, so the display shows "clock:show clock".
    EXPECT_EQ(hs_session_line(s, "show  clock\r\n"), 0);
    EXPECT_EQ(hs_session_line(s, "enable"), 0);  // built in, prints nothing
    EXPECT_EQ(hs_session_line(s, "   "), 0);
    EXPECT_EQ(hs_session_line(s, "show"), -1);
    EXPECT_EQ(hs_session_line(s, "show clock extra"), -1);
    EXPECT_EQ(display_text(display_),
              "clock:show clock\n% Incomplete command.\r\n% Unknown command.\r\n");
    // Five lines were entered and three of them printed something: the clock output and the two
    // error messages. The flush count matches those three.
    EXPECT_EQ(hs_display_count(display_, HS_EV_FLUSH), 3u);

    // A second definition of the same words and a definition in an unknown mode are both refused
    // with -1, and an unknown mode cannot be entered either.
    EXPECT_EQ(hs_define("exec", "show clock", "again", echo_cmd, nullptr), -1);
    EXPECT_EQ(hs_define("nosuch", "x", "", echo_cmd, nullptr), -1);
    EXPECT_EQ(hs_session_set_mode(s, "nosuch"), -1);
    hs_session_free(s);
}

TEST_F(HostsimTest, OffersListWhatMayFollow) {
    size_t n = 0;
    // "show" has an empty help field because it exists only as the first word of longer commands.
    // It would get help text by being defined as a command itself, as "race" does further down.
    EXPECT_EQ(offers("exec", "", &n), "enable\tTurn on privileged commands\nshow\t\n");
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(offers("exec", "show", &n), "clock\tClock\nversion\tVersion\n");
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(offers("exec", "show clock", &n), "<cr>\n");
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(offers("exec", "bogus", &n), "");
    EXPECT_EQ(n, 0u);
    char small[8];
    // The return value is the number of offers, not what fitted. Eight bytes hold "clock\tC" and
    // the terminator, yet the result is still 2.
    EXPECT_EQ(hs_offers("exec", "show", small, sizeof small), 2u);
    EXPECT_STREQ(small, "clock\tC");
}

// A mode of the test's own: a test node that sees the parse context, an
// append point with commands hung through cli_add_command, exit and end.
int g_gate = 0;
// Written by gate_test on each walk, so the test can check that the parse context carries the very
// mode that was registered.
const cli_mode *g_seen_mode = nullptr;
int gate_test(cli_parse_ctx *ctx) {
    g_seen_mode = ctx->mode;
    return g_gate;
}
cli_keyword_rec kw_open = cli_test::keyword("open", "Open");
cli_keyword_rec kw_exit = cli_test::keyword("exit", "Leave");
cli_eol_rec exit_eol_rec = {1, comm_exit_command, 0};
// The nodes are defined from the end of the chain backwards, since each one takes the address of
// those it leads to. In a keyword node the third field is where a matched word continues and the
// fourth is the alternative tried beside it.
cli_node exit_eol = {eol_action, &exit_eol_rec, nullptr, nullptr, 0};
// The append point is the last alternative in the chain, so commands hung on it are offered after
// "open" and "exit".
cli_node point = {append_here_action, "point", &Tno_alt, nullptr, 0};
cli_node exit_kw = {common_keyword_action, &kw_exit, &exit_eol, &point, 0};
cli_node open_kw = {common_keyword_action, &kw_open, &Tno_alt, &Tno_alt, 0};
// A nonzero result from gate_test leads to the first node and zero to the second. With g_gate at 0
// the walk meets Tno_alt and "open" is not offered; with 1 it is. Either way the walk goes on to
// exit_kw, the gate's own alternative.
cli_test_rec gate_rec = {&open_kw, &Tno_alt, gate_test};
cli_node gate = {test_expression_action, &gate_rec, nullptr, &exit_kw, 0};
cli_mode own_mode = cli_test::mode("own", &gate);

TEST_F(HostsimTest, WalkerFollowsTestNodesAppendPointsAndModeLinks) {
    ASSERT_EQ(cli_add_mode(&own_mode), 0);
    // The number 900 is the key that hs_define_at uses to find this point, so it can be taken only
    // once.
    ASSERT_EQ(cli_add_append_point(900, &point, "point"), 0);
    EXPECT_EQ(cli_add_append_point(900, &point, "twice"), -1);
    ASSERT_EQ(hs_define_at(900, "hung one", "One", echo_cmd, (void *)"one"), 0);
    ASSERT_EQ(hs_define_at(900, "hung two", "Two", echo_cmd, (void *)"two"), 0);
    ASSERT_EQ(hs_define_at(900, "other", "Other", echo_cmd, (void *)"other"), 0);
    // Refused for two different reasons: these words already exist at point 900, and no append
    // point was registered as 901.
    EXPECT_EQ(hs_define_at(900, "hung one", "One", echo_cmd, nullptr), -1);
    EXPECT_EQ(hs_define_at(901, "x", "X", echo_cmd, nullptr), -1);

    g_gate = 0;
    EXPECT_EQ(offers("own", ""), "exit\tLeave\nhung\t\nother\tOther\n");
    EXPECT_EQ(g_seen_mode, &own_mode);
    g_gate = 1;
    EXPECT_EQ(offers("own", ""), "open\tOpen\nexit\tLeave\nhung\t\nother\tOther\n");
    EXPECT_EQ(offers("own", "hung"), "one\tOne\ntwo\tTwo\n");

    hs_session *s = hs_session_new(display_);
    ASSERT_EQ(hs_session_set_mode(s, "own"), 0);
    EXPECT_STREQ(hs_session_prompt(s), "(own)");
    EXPECT_EQ(hs_session_line(s, "hung two"), 0);
    EXPECT_EQ(display_text(display_), "two:hung two\n");
    EXPECT_EQ(hs_session_line(s, "exit"), 0);
    EXPECT_STREQ(hs_session_mode(s), "exec");
    EXPECT_STREQ(hs_session_prompt(s), "");
    hs_session_free(s);

    // Every registration is logged, refused ones included.
    ASSERT_EQ(hs_reg_count(), 5u);  // "hung two" shares the node of "hung one"
    hs_reg_rec r;
    // Records are in call order: 0 is the mode, 1 and 2 are the two append point calls, 3 is "hung
    // one" and 4 is "other". Index 5 is therefore the first one out of range.
    ASSERT_EQ(hs_reg_get(0, &r), 0);
    EXPECT_EQ(r.op, HS_REG_MODE);
    EXPECT_EQ(r.node, &own_mode);
    EXPECT_STREQ(r.desc, "own");
    ASSERT_EQ(hs_reg_get(3, &r), 0);
    EXPECT_EQ(r.op, HS_REG_COMMAND);
    EXPECT_EQ(r.num, 900);
    EXPECT_STREQ(r.desc, "One");
    EXPECT_EQ(hs_reg_get(5, &r), -1);

    // A reset forgets the test's own mode as well as the log, so the static nodes above can be
    // registered afresh.
    hs_reset();
    EXPECT_EQ(offers("own", ""), "");
    EXPECT_EQ(hs_reg_count(), 0u);
}

// A test function that has another thread use the engine and waits for it
// (bounded): the walker must hold no engine lock while node actions and the
// library's test functions run, or the other thread cannot get in.
std::atomic<bool> g_other_done{false};
// Global because the thread may outlive the test function that starts it. The test body must join
// it before the function runs again: assigning to a std::thread that is still joinable ends the
// process.
std::thread g_other;
int other_thread_test(cli_parse_ctx *) {
    g_other_done = false;
    g_other = std::thread([] {
        hs_reg_count();
        g_other_done = true;
    });
    // If the walker held the engine lock, hs_reg_count in the other thread would block. The
    // two-second limit turns that deadlock into a return of 0, so "reached" is not offered and the
    // test fails instead of hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!g_other_done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_other_done ? 1 : 0;
}
cli_keyword_rec kw_reached = cli_test::keyword("reached", "Reached");
cli_node reached_kw = {common_keyword_action, &kw_reached, &Tno_alt, &Tno_alt, 0};
cli_test_rec other_rec = {&reached_kw, &Tno_alt, other_thread_test};
cli_node other_gate = {test_expression_action, &other_rec, nullptr, &Tno_alt, 0};
cli_mode other_mode = cli_test::mode("other", &other_gate);

TEST_F(HostsimTest, NodeActionsRunWithoutTheEngineLock) {
    ASSERT_EQ(cli_add_mode(&other_mode), 0);
    EXPECT_EQ(offers("other", ""), "reached\tReached\n");
    // The check above is an EXPECT, so this join is reached even when it fails.
    g_other.join();
}

// Commands defined on one thread while others walk the same chains: each
// walker sees a whole chain (TSan checks the publication of new nodes).
TEST_F(HostsimTest, DefiningWhileOthersWalkIsSafe) {
    constexpr int kWords = 200;
    std::atomic<bool> stop{false};
    std::vector<std::thread> walkers;
    for (int t = 0; t < 3; ++t)
        walkers.emplace_back([&] {
            hs_display *d = hs_display_new();
            hs_session *s = hs_session_new(d);
            while (!stop) {
                char buf[16384];
                hs_offers("exec", "race", buf, sizeof buf);
                hs_offers("exec", "", buf, sizeof buf);  // reads the help of "race"
                // Early rounds may run before "w0" is defined, so the result is ignored. What
                // matters is that the walk happens while chains are growing.
                hs_session_line(s, "race w0");
                // Without this the recorded output would grow for as long as the loop runs.
                hs_display_clear(d);
            }
            hs_session_free(s);
            hs_display_free(d);
        });
    for (int i = 0; i < kWords; ++i) {
        const std::string words = "race w" + std::to_string(i);
        ASSERT_EQ(hs_define("exec", words.c_str(), "Race", echo_cmd, (void *)"race"), 0);
    }
    // "race" itself becomes a command: the shared keyword's help changes.
    ASSERT_EQ(hs_define("exec", "race", "Race itself", echo_cmd, (void *)"race"), 0);
    // Set only after "race" itself has been defined, so the change of its help text also happens
    // while the walkers are reading it.
    stop = true;
    for (auto &w : walkers)
        w.join();
    size_t n = 0;
    offers("exec", "race", &n);
    EXPECT_EQ(n, kWords + 1u);  // every word and <cr>
    EXPECT_NE(offers("exec", "").find("race\tRace itself\n"), std::string::npos);
}

// Collects what callbacks deliver, with texts and threads kept in step by index. The mutex is
// needed because lumo callbacks arrive on the worker thread while the test owns the object.
struct Collected {
    std::mutex mu;
    std::vector<std::string> texts;
    std::vector<std::thread::id> threads;
    static void cb(void *arg, const char *text, int32_t len) {
        auto *c = static_cast<Collected *>(arg);
        // The callback's text is terminated at len, so a callback may treat it as a C string.
        EXPECT_EQ(text[len], '\0');
        std::lock_guard<std::mutex> lock(c->mu);
        c->texts.emplace_back(text, static_cast<size_t>(len));
        c->threads.push_back(std::this_thread::get_id());
    }
};

TEST_F(HostsimTest, ExecuteCallsRunInExecAndAreLogged) {
    EXPECT_EQ(cli_client_execute_cmd("enable\r", "/p", nullptr), 0);
    EXPECT_EQ(cli_client_execute_cmd("nosuch\r", "/p", nullptr), -1);
    Collected c;
    EXPECT_EQ(cli_client_execute_cmd_with_arg("show clock\n", "/p", Collected::cb, &c), 0);
    // A failing line still reaches the callback: the call returns -1 and the error message is
    // delivered as output.
    EXPECT_EQ(cli_client_execute_cmd_with_arg("show\n", "/p", Collected::cb, &c), -1);
    EXPECT_EQ(c.texts,
              (std::vector<std::string>{"clock:show clock\n", "% Incomplete command.\r\n"}));

    // Failed calls are logged too, with the command text exactly as passed, line ending included.
    ASSERT_EQ(hs_exec_count(), 4u);
    hs_exec_rec r;
    ASSERT_EQ(hs_exec_get(1, &r), 0);
    EXPECT_EQ(r.op, HS_OP_EXECUTE);
    EXPECT_STREQ(r.cmd, "nosuch\r");
    EXPECT_EQ(r.result, -1);
    ASSERT_EQ(hs_exec_get(2, &r), 0);
    EXPECT_EQ(r.op, HS_OP_WITH_ARG);
    EXPECT_STREQ(r.cmd, "show clock\n");
    EXPECT_STREQ(r.path, "/p");
    EXPECT_EQ(r.cb_arg, &c);
    EXPECT_EQ(r.result, 0);
}

TEST_F(HostsimTest, ScriptsFailMatchingCallsAfterSkip) {
    // The last two arguments are the result to return and the number of matching calls to let
    // through first. The first "show clock" therefore succeeds, the second returns -7, and "show
    // version" does not match.
    hs_script_fail(HS_OP_WITH_ARG, "show c", -7, 1);
    Collected c;
    EXPECT_EQ(cli_client_execute_cmd_with_arg("show clock\n", "", Collected::cb, &c), 0);
    EXPECT_EQ(cli_client_execute_cmd_with_arg("show clock\n", "", Collected::cb, &c), -7);
    EXPECT_EQ(cli_client_execute_cmd_with_arg("show version\n", "", Collected::cb, &c), 0);
    EXPECT_EQ(cli_client_execute_cmd("show clock\n", "", nullptr), 0);  // other op
    EXPECT_EQ(c.texts.size(), 2u);  // no callback for the failed call

    hs_script_fail(HS_OP_LUMO, "show v", -1, 0);
    EXPECT_EQ(cli_client_execute_cmd_lumo_thread_with_arg("show version\n", "", Collected::cb,
                                                          nullptr, &c),
              -1);
    // Waiting for the worker first shows that the refused submission queued nothing, not merely
    // that its callback was slow.
    EXPECT_EQ(hs_lumo_wait_idle(5000), 0);
    EXPECT_EQ(c.texts.size(), 2u);
}

TEST_F(HostsimTest, LumoQueuedRunsEachJobOnceInOrderOnTheWorker) {
    Collected c;
    for (int i = 0; i < 20; ++i) {
        char cmd[32];
        // Alternating the two commands makes the order visible: a swap of neighbouring jobs would
        // change the texts checked below.
        std::snprintf(cmd, sizeof cmd, "%s\n", i % 2 ? "show clock" : "show version");
        ASSERT_EQ(
            cli_client_execute_cmd_lumo_thread_with_arg(cmd, "/p", Collected::cb, (void *)0x1, &c),
            0);
        std::memset(cmd, 'x', sizeof cmd - 1);  // the engine kept its own copy
    }
    ASSERT_EQ(hs_lumo_wait_idle(5000), 0);
    std::lock_guard<std::mutex> lock(c.mu);
    ASSERT_EQ(c.texts.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(c.texts[i], i % 2 ? "clock:show clock\n" : "version:show version\n");
        EXPECT_NE(c.threads[i], std::this_thread::get_id());
        EXPECT_EQ(c.threads[i], c.threads[0]);
    }
    hs_exec_rec r;
    ASSERT_EQ(hs_exec_get(0, &r), 0);
    EXPECT_EQ(r.op, HS_OP_LUMO);
    // The engine argument is only recorded and compared here, so any recognisable pointer value
    // will do.
    EXPECT_EQ(r.engine_arg, (void *)0x1);
}

// A chain as the library's chained run makes it: each callback submits the
// next job until the counter runs out, then frees its state.
struct Chain {
    std::atomic<int> left{0};
    std::vector<std::string> seen;
    std::thread::id worker;
    bool done = false;
    static void cb(void *arg, const char *text, int32_t len) {
        auto *ch = static_cast<Chain *>(arg);
        ch->seen.emplace_back(text, static_cast<size_t>(len));
        ch->worker = std::this_thread::get_id();
        // The counter must drop before the next submission, because in early mode the nested
        // callback runs inside that call. Starting from 3, the callbacks see 2, 1 and 0, and the
        // last sets done. Nothing touches ch after submitting, as the chain may already have
        // finished.
        if (--ch->left > 0)
            EXPECT_EQ(
                cli_client_execute_cmd_lumo_thread_with_arg("show clock\n", "", cb, nullptr, ch),
                0);
        else
            ch->done = true;
    }
};

TEST_F(HostsimTest, LumoEarlyHasRunTheCallbackBeforeSubmissionReturns) {
    hs_lumo_set_mode(HS_LUMO_EARLY);
    Chain ch;
    ch.left = 3;
    ASSERT_EQ(
        cli_client_execute_cmd_lumo_thread_with_arg("show version\n", "", Chain::cb, nullptr, &ch),
        0);
    // No waiting: the whole chain ran, nested, before the first call returned.
    EXPECT_TRUE(ch.done);
    EXPECT_EQ(ch.seen, (std::vector<std::string>{"version:show version\n", "clock:show clock\n",
                                                 "clock:show clock\n"}));
    // Even in early mode the callback runs on the worker, while the submitting thread waits for
    // it.
    EXPECT_NE(ch.worker, std::this_thread::get_id());
    EXPECT_EQ(hs_exec_count(), 3u);

    // Early mode survives the shutdown: done is again expected to be set without any waiting.
    hs_shutdown();  // the worker starts again on demand
    ch.left = 1;
    ch.done = false;
    ASSERT_EQ(
        cli_client_execute_cmd_lumo_thread_with_arg("show clock\n", "", Chain::cb, nullptr, &ch),
        0);
    EXPECT_TRUE(ch.done);
}

TEST_F(HostsimTest, DisplaysRecordEventsAndForwardFlushedText) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The result is the number of characters printed: "early x" and its newline make 8.
    EXPECT_EQ(cli_printf_cdb(display_, "early %s\n", "x"), 8);
    hs_display_forward(display_, fds[1]);
    cli_printf_cdb(display_, "a%sc|", "b");
    cli_page_all_cdb(display_);
    cli_flush_cdb(display_);
    cli_proc_thread_end(display_, 0);
    EXPECT_EQ(hs_display_count(display_, HS_EV_PRINT), 2u);
    EXPECT_EQ(hs_display_count(display_, HS_EV_PAGE_ALL), 1u);
    EXPECT_EQ(hs_display_count(display_, HS_EV_FLUSH), 1u);
    EXPECT_EQ(display_text(display_), "early x\nabc|");
    char buf[64] = {};
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "abc|");  // only what was printed after forwarding began
    close(fds[0]);
    close(fds[1]);

    // Two prints, one page-all, one flush and one thread end make five events, at indexes 0 to 4.
    ASSERT_EQ(hs_display_event_count(display_), 5u);
    char *text = nullptr;
    size_t len = 0;
    EXPECT_EQ(hs_display_event(display_, 1, &text, &len), HS_EV_PRINT);
    EXPECT_EQ(std::string(text, len), "abc|");
    std::free(text);
    EXPECT_EQ(hs_display_event(display_, 4, &text, &len), HS_EV_THREAD_END);
    // An event without text sets the pointer to null, so there is nothing to free here.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(hs_display_event(display_, 5, &text, &len), -1);

    // The second argument is a total since the display was last cleared, not a number of new
    // events. One end is already recorded, so this returns at once even with a zero timeout, while
    // waiting for a second runs out after 50 ms.
    EXPECT_EQ(hs_display_wait_thread_end(display_, 1, 0), 0);
    EXPECT_EQ(hs_display_wait_thread_end(display_, 2, 50), -1);
    std::thread t([this] { cli_proc_thread_end(display_, 0); });
    EXPECT_EQ(hs_display_wait_thread_end(display_, 2, 5000), 0);
    t.join();

    hs_display_clear(display_);
    EXPECT_EQ(hs_display_event_count(display_), 0u);
    // A pointer that is not a display is recognised and refused with -1.
    EXPECT_EQ(cli_printf_cdb(&fds, "%s", "not a display"), -1);
}

}  // namespace
