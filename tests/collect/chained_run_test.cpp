// Chained run on the stand-in engine's real lumo worker thread, in both of
// its modes: submissions queued for later, and callbacks that have already
// run (and may have freed the run record) before the submission returns.
#include <string>
#include <thread>
#include <vector>

#include "run_fixture.h"

namespace {

using collect_test::added;
using collect_test::banner;
using collect_test::display_events;
using collect_test::engine_calls;
using collect_test::not_available;
using collect_test::print;
using collect_test::RunTest;
using collect_test::texts;
using Texts = std::vector<std::string>;

// Upper bound in milliseconds for one wait. wait_end waits twice, so a run that hangs can hold a
// test for up to 20 seconds.
constexpr int kWaitMs = 10000;

// The line number is part of the text the tests compare, so a library edit that changes a logged
// number has to be matched in the calls of this helper.
std::string failed(const char *func, int line) {
    return std::string("tech-cli-lib: failed in func: ") + func +
           ", line: " + std::to_string(line) + "\n";
}
// Despite its wording, this record marks a normal end: the tests expect it last, once the list has
// no command left to submit.
const std::string kDone = failed("tech_client_show_result_lumo_thread", 353);
// Takes the place of kDone when a submission made from the callback is refused. It says "fail"
// where the helper above writes "failed", so it is spelled out.
const std::string kRefused364 =
    "tech-cli-lib: fail in func: tech_client_show_result_lumo_thread, line: 364\n";

class ChainedRun : public RunTest {
  protected:
    void *engine_arg() { return &engine_token_; }
    // The record passed as cb_arg is allocated inside the library, so here it can only be checked
    // for null. A test that needs to know it is the same record compares the calls with each
    // other.
    void expect_call(const hs_exec_rec &rec, const std::string &cmd) {
        EXPECT_EQ(rec.op, HS_OP_LUMO);
        EXPECT_EQ(std::string(rec.cmd), cmd);
        EXPECT_EQ(std::string(rec.path), cmd_path());
        EXPECT_EQ(rec.engine_arg, engine_arg());
        EXPECT_NE(rec.cb_arg, nullptr);
    }
    // Waits for the run's end and for the worker to be idle, then checks
    // that the end was signalled exactly once.
    void wait_end(hs_display *d) {
        // A fatal assertion in this helper leaves only wait_end; the calling test still goes on to
        // its own checks.
        ASSERT_EQ(hs_display_wait_thread_end(d, 1, kWaitMs), 0) << "no thread end";
        // The count is taken only once the worker is idle. Counting straight after the first end
        // could miss a second one signalled by a callback still to come.
        ASSERT_EQ(hs_lumo_wait_idle(kWaitMs), 0);
        EXPECT_EQ(hs_display_count(d, HS_EV_THREAD_END), 1u);
    }
    // Copies the commands so that the terminating null can be appended. The pointer array is gone
    // when start returns, while queued callbacks may still be pending, so the run must work from
    // its own list and not from this array. The log is cleared first, so records() afterwards
    // holds only what this run logged.
    void start(const std::vector<const char *> &cmds) {
        std::vector<const char *> array = cmds;
        array.push_back(nullptr);
        clear_log();
        tech_client_execute_cmd_lumo_thread(engine_arg(), display(), array.data());
    }
    // Only the address matters: it serves as a non-null engine argument that can be recognised
    // again in the recorded calls.
    int engine_token_ = 0;
};

class ChainedRunModes : public ChainedRun, public ::testing::WithParamInterface<hs_lumo_mode> {
  protected:
    void SetUp() override {
        ChainedRun::SetUp();
        hs_lumo_set_mode(GetParam());
    }
};

TEST_P(ChainedRunModes, RunsCommandsInOrderAndEndsOnce) {
    // One byte more than the 2048 printed at a time, so the output must arrive as two prints, 2048
    // bytes and then 1, with a single flush after both.
    const std::string big(2049, 'v');
    define("show clock", "12:00:00\r\n");
    define("show version", big);
    start({"show clock", "show version\r\n"});
    wait_end(display());

    const Texts expected({banner("show clock"), "flush", print("12:00:00\r\n"), "flush",
                          banner("show version"), "flush", print(big.substr(0, 2048)), print("v"),
                          "flush", "thread-end"});
    EXPECT_EQ(events(), expected);

    const auto calls = engine_calls();
    // Three calls for two commands, because "enable\r" is submitted ahead of the list. It keeps
    // its carriage return, while list entries end in a newline whatever ending the caller gave.
    ASSERT_EQ(calls.size(), 3u);
    expect_call(calls[0], "enable\r");
    expect_call(calls[1], "show clock\n");
    expect_call(calls[2], "show version\n");
    // One record is handed from callback to callback through the whole chain, so all three calls
    // must carry the same pointer.
    EXPECT_EQ(calls[1].cb_arg, calls[0].cb_arg);
    EXPECT_EQ(calls[2].cb_arg, calls[0].cb_arg);
    EXPECT_EQ(records(), (Texts{added("show clock\n"), added("show version\n"), kDone}));
}

TEST_P(ChainedRunModes, NoUsableCommandRunsEnableAndEnds) {
    start({"x"});
    wait_end(display());
    EXPECT_EQ(engine_calls().size(), 1u);
    EXPECT_EQ(events(), Texts{"thread-end"});
    EXPECT_EQ(records(), (Texts{not_available(1), kDone}));

    // Without this the first run's end would still be counted and wait_end would find two. The
    // engine's calls are not cleared, which is why the second run's "enable\r" is looked up at
    // index 1.
    hs_display_clear(display());
    start({});
    wait_end(display());
    const auto calls = engine_calls();
    ASSERT_EQ(calls.size(), 2u);
    expect_call(calls[1], "enable\r");
    EXPECT_EQ(events(), Texts{"thread-end"});
    EXPECT_EQ(records(), Texts{kDone});
}

// Both spellings become "show clock\n" before they are compared, so the second is dropped and only
// "enable\r" and one command reach the engine.
TEST_P(ChainedRunModes, DuplicateWithCrLfRunsOnce) {
    define("show clock", "12:00:00\r\n");
    start({"show clock", "show clock\r\n"});
    wait_end(display());
    const auto calls = engine_calls();
    ASSERT_EQ(calls.size(), 2u);
    expect_call(calls[1], "show clock\n");
    EXPECT_EQ(events(),
              (Texts{banner("show clock"), "flush", print("12:00:00\r\n"), "flush", "thread-end"}));
}

TEST_P(ChainedRunModes, RefusedSubmissionEndsRunOnce) {
    define("show clock", "12:00:00\r\n");
    define("show version", "tech 1.0\r\n");
    define("show uptime", "up 3 days\r\n");
    hs_script_fail(HS_OP_LUMO, "show version", -1, 0);
    start({"show clock", "show version", "show uptime"});
    wait_end(display());

    // The banner is printed and flushed before the command is submitted, so the refused command
    // still shows its banner, with no output after it.
    const Texts expected = Texts{banner("show clock"),   "flush", print("12:00:00\r\n"), "flush",
                                 banner("show version"), "flush", "thread-end"};
    EXPECT_EQ(events(), expected);
    const auto calls = engine_calls();
    // The refused call is recorded too: "enable\r", "show clock\n" and "show version\n" make
    // three, and "show uptime" is never submitted.
    ASSERT_EQ(calls.size(), 3u);
    expect_call(calls[2], "show version\n");
    EXPECT_LT(calls[2].result, 0);
    EXPECT_EQ(records(), (Texts{added("show clock\n"), added("show version\n"),
                                added("show uptime\n"), kRefused364}));
}

TEST_P(ChainedRunModes, RefusedEnableEndsRunAtStart) {
    define("show clock", "12:00:00\r\n");
    hs_script_fail(HS_OP_LUMO, "enable", -1, 0);
    start({"show clock"});
    // Ended in the caller's thread, before the start returned.
    EXPECT_EQ(events(), Texts{"thread-end"});
    wait_end(display());
    EXPECT_EQ(engine_calls().size(), 1u);
    // The list is built before "enable\r" is submitted, so the command is logged as added even
    // though it never runs.
    EXPECT_EQ(records(), (Texts{added("show clock\n"),
                                "tech-cli-lib: tech_client_execute_cmd_lumo_thread fail "
                                "to execute enable\r.\r\n"}));
}

TEST_P(ChainedRunModes, EmptyOutputPrintsNothingAndRunGoesOn) {
    define("show nothing", "");
    define("show clock", "12:00:00\r\n");
    start({"show nothing", "show clock"});
    wait_end(display());
    // A command with output gives two flushes, one after the banner and one after the text. With
    // empty output the second is left out and the next banner follows directly.
    const Texts expected = Texts{banner("show nothing"), "flush", banner("show clock"), "flush",
                                 print("12:00:00\r\n"),  "flush", "thread-end"};
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(records(), (Texts{added("show nothing\n"), added("show clock\n"), kDone}));
}

// An empty entry can only enter through tech_client_add_cmd, so the run is
// driven from its record: the first callback is made by hand.
TEST_P(ChainedRunModes, EmptyEntryRunsUnderEmptyBanner) {
    define("show clock", "12:00:00\r\n");
    const char *cmds[] = {nullptr};
    tech_client_arg *record = tech_client_arg_init(engine_arg(), display(), cmds);
    ASSERT_NE(record, nullptr);
    // The length passed is 2, but the text starts with a null byte, so read as a C string the
    // entry is empty. The temporary string lives until the end of the full expression, which
    // covers the call.
    ASSERT_NE(tech_client_add_cmd(record->cmd_list, std::string("\0x", 2).c_str(), 2), nullptr);
    ASSERT_NE(tech_client_add_cmd(record->cmd_list, "show clock", 10), nullptr);
    clear_log();
    // Stands in for the callback of "enable\r" with no output. From here the run owns the record
    // and may already have freed it on return, so the test must not touch it again.
    tech_client_show_result_lumo_thread(record, "", 0);
    wait_end(display());

    const auto calls = engine_calls();
    ASSERT_EQ(calls.size(), 2u);
    expect_call(calls[0], "");
    expect_call(calls[1], "show clock\n");
    const Texts ev = events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0], banner(""));
    EXPECT_EQ(ev[1], "flush");
    // Only the first two and the last five events are compared; whatever the engine prints for an
    // empty command may lie between them.
    EXPECT_EQ(Texts(ev.end() - 5, ev.end()),
              (Texts{banner("show clock"), "flush", print("12:00:00\r\n"), "flush", "thread-end"}));
    EXPECT_EQ(records(), Texts{kDone});
}

// The stand-in's "enable" prints nothing, so its first callback, which
// brings the output of "enable\r", is made by hand: that output is shown
// and flushed without a banner before the first command's banner.
TEST_P(ChainedRunModes, FirstCallbackShowsEnableOutputWithoutBanner) {
    define("show clock", "12:00:00\r\n");
    const char *cmds[] = {"show clock", nullptr};
    tech_client_arg *record = tech_client_arg_init(engine_arg(), display(), cmds);
    ASSERT_NE(record, nullptr);
    clear_log();
    // The length is 19: 17 characters of text plus the carriage return and newline.
    tech_client_show_result_lumo_thread(record, "Password accepted\r\n", 19);
    wait_end(display());
    EXPECT_EQ(events(), (Texts{print("Password accepted\r\n"), "flush", banner("show clock"),
                               "flush", print("12:00:00\r\n"), "flush", "thread-end"}));
    EXPECT_EQ(engine_calls().size(), 1u);
    EXPECT_EQ(records(), Texts{kDone});
}

// Several runs at once, each on its own display: every display gets its own
// commands in order and one thread end.
TEST_P(ChainedRunModes, ConcurrentRunsStayApart) {
    constexpr int kRuns = 4;
    define("show clock", "12:00:00\r\n");
    define("show version", "tech 1.0\r\n");
    std::vector<hs_display *> displays;
    for (int i = 0; i < kRuns; ++i) {
        displays.push_back(hs_display_new());
    }
    std::vector<std::thread> starters;
    for (int i = 0; i < kRuns; ++i) {
        // The display is captured by value because i moves on while the threads run. All four runs
        // share one engine argument, so only the record and the display keep them apart.
        starters.emplace_back([this, d = displays[i]] {
            const char *cmds[] = {"show clock", "show version", nullptr};
            tech_client_execute_cmd_lumo_thread(engine_arg(), d, cmds);
        });
    }
    for (auto &t : starters) {
        t.join();
    }
    const Texts expected = Texts{banner("show clock"),
                                 "flush",
                                 print("12:00:00\r\n"),
                                 "flush",
                                 banner("show version"),
                                 "flush",
                                 print("tech 1.0\r\n"),
                                 "flush",
                                 "thread-end"};
    for (hs_display *d : displays) {
        // Waiting for the idle worker before the display is freed ensures that no callback can
        // still write to it.
        wait_end(d);
        EXPECT_EQ(display_events(d), expected);
        hs_display_free(d);
    }
    // Each run submits "enable\r" and two commands, so four runs make 12 calls. Their order across
    // runs is not fixed, so only the total is checked.
    EXPECT_EQ(engine_calls().size(), 3u * kRuns);
}

// Runs every TEST_P above once per mode, with the mode's name at the end of the test name.
INSTANTIATE_TEST_SUITE_P(LumoModes, ChainedRunModes,
                         ::testing::Values(HS_LUMO_QUEUED, HS_LUMO_EARLY),
                         [](const ::testing::TestParamInfo<hs_lumo_mode> &info) {
                             return info.param == HS_LUMO_QUEUED ? "Queued" : "Early";
                         });

// With no display there is nothing to signal an end on, so the log record is the only trace.
TEST_F(ChainedRun, NullDisplayStartsNothing) {
    const char *cmds[] = {"show clock", nullptr};
    tech_client_execute_cmd_lumo_thread(engine_arg(), nullptr, cmds);
    EXPECT_EQ(hs_exec_count(), 0u);
    EXPECT_EQ(records(), Texts{failed("tech_client_execute_cmd_lumo_thread", 393)});
}

TEST_F(ChainedRun, NullEngineArgOrArrayEndsAtOnce) {
    const char *cmds[] = {"show clock", nullptr};
    tech_client_execute_cmd_lumo_thread(nullptr, display(), cmds);
    EXPECT_EQ(events(), Texts{"thread-end"});
    tech_client_execute_cmd_lumo_thread(engine_arg(), display(), nullptr);
    // Events add up over the two calls: each refused start signals its own end, in the caller's
    // thread and without any submission.
    EXPECT_EQ(events(), (Texts{"thread-end", "thread-end"}));
    EXPECT_EQ(hs_exec_count(), 0u);
    const std::string rec = failed("tech_client_execute_cmd_lumo_thread", 398);
    EXPECT_EQ(records(), (Texts{rec, rec}));
}

// A record the run did not make: nothing is printed, freed or ended.
TEST_F(ChainedRun, IncompleteRecordIsLeftAlone) {
    tech_cmd_list list;
    tech_reg_cmdlist(&list);
    // Each case lacks exactly one field, in the order list, display, engine argument. The records
    // and the list live on the stack, so an attempt to free them would be an error in itself.
    const tech_client_arg cases[] = {
        {nullptr, display(), engine_arg()},
        {&list, nullptr, engine_arg()},
        {&list, display(), nullptr},
    };
    for (tech_client_arg rec : cases) {
        tech_client_show_result_lumo_thread(&rec, "12:00:00\r\n", 10);
    }
    tech_client_show_result_lumo_thread(nullptr, "12:00:00\r\n", 10);
    EXPECT_EQ(events(), Texts{});
    EXPECT_EQ(hs_exec_count(), 0u);
    const std::string rec = failed("tech_client_show_result_lumo_thread", 319);
    EXPECT_EQ(records(), (Texts{rec, rec, rec, rec}));
}

TEST_F(ChainedRun, ArgInitBuildsOwnListAndArgExitFreesIt) {
    const char *cmds[] = {"show clock", "show clock\r\n", "show version\r", nullptr};
    EXPECT_EQ(tech_client_arg_init(nullptr, display(), cmds), nullptr);
    EXPECT_EQ(tech_client_arg_init(engine_arg(), nullptr, cmds), nullptr);
    EXPECT_EQ(tech_client_arg_init(engine_arg(), display(), nullptr), nullptr);
    const std::string rec = failed("tech_client_arg_init", 273);
    EXPECT_EQ(records(), (Texts{rec, rec, rec}));

    tech_client_arg *record = tech_client_arg_init(engine_arg(), display(), cmds);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->display, display());
    EXPECT_EQ(record->engine_arg, engine_arg());
    ASSERT_NE(record->cmd_list, nullptr);
    // Three strings give two entries: the second repeats the first once its line ending is
    // normalised, and the lone carriage return of the third becomes a newline.
    EXPECT_EQ(texts(record->cmd_list), (Texts{"show clock\n", "show version\n"}));
    tech_client_arg_exit(record);  // under ASan: record, head and entries all freed
    tech_client_arg_exit(nullptr);
    EXPECT_EQ(hs_exec_count(), 0u);
    EXPECT_EQ(events(), Texts{});
}

}  // namespace
