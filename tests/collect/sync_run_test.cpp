// Synchronous run through the stand-in engine: what reaches the display
// (exact bytes, prints, flushes, page-all), what the engine is asked to
// execute, the failure records, and the output callback's pieces.
#include <string>
#include <vector>

#include "run_fixture.h"

namespace {

using collect_test::banner;
using collect_test::engine_calls;
using collect_test::print;
using collect_test::RunTest;
using collect_test::texts;
using Texts = std::vector<std::string>;

const std::string kRecord202 = "tech-cli-lib: failed in func: tech_client_execute_cmd, line: 202\n";
const std::string kRecord165 = "tech-cli-lib: failed in func: tech_client_show_result, line: 165\n";

// The command goes in as stored, its own LF included, so a record for "show version\n" breaks in
// the middle. The line number tells the two failures apart: 218 for "enable", 239 for a command of
// the list.
std::string fail_record(const std::string &cmd, int line) {
    return "tech-cli-lib: fail to execute " + cmd +
           " in func: tech_client_execute_cmd, line: " + std::to_string(line) + ".\r\n";
}

// Output text whose bytes differ from piece to piece.
std::string pattern(std::size_t len) {
    std::string s(len, '\0');
    for (std::size_t i = 0; i < len; ++i) {
        // The i / 2048 term shifts the letters further with each piece: index 0 gives 'a' and
        // index 2048 gives 'l'. A piece printed twice or out of order therefore fails the
        // comparison. The text holds no NUL.
        s[i] = static_cast<char>('a' + (i * 7 + i / 2048) % 26);
    }
    return s;
}

class SyncRun : public RunTest {
  protected:
    void SetUp() override {
        RunTest::SetUp();
        tech_reg_cmdlist(&list_);
    }
    void TearDown() override {
        // Entries are freed before the base class releases the display and the log, the reverse of
        // SetUp.
        tech_unreg_cmdlist(&list_);
        RunTest::TearDown();
    }
    // The result is not checked here; a test that needs the node or its success calls
    // tech_client_add_cmd itself.
    void add(const std::string &cmd) {
        tech_client_add_cmd(&list_, cmd.data(), static_cast<int>(cmd.size()));
    }
    void run() {
        // Removes the records left by add(), so that records() afterwards holds only what the run
        // wrote.
        clear_log();
        tech_client_execute_cmd(display(), &list_);
    }
    void expect_call(const hs_exec_rec &rec, hs_exec_op op, const std::string &cmd) {
        EXPECT_EQ(rec.op, op);
        EXPECT_EQ(std::string(rec.cmd), cmd);
        EXPECT_EQ(std::string(rec.path), cmd_path());
        // Only a call with an argument carries the display, which is how the output callback
        // learns where to print; "enable" is executed without one, so its cb_arg is not looked at.
        if (op == HS_OP_WITH_ARG) {
            EXPECT_EQ(rec.cb_arg, display());
        }
    }
    tech_cmd_list list_{};
};

TEST_F(SyncRun, NullDisplayOrListReachesNoEngine) {
    tech_client_execute_cmd(nullptr, &list_);
    tech_client_execute_cmd(display(), nullptr);
    EXPECT_EQ(records(), (Texts{kRecord202, kRecord202}));
    EXPECT_EQ(hs_exec_count(), 0u);
    // Even the call that had a display leaves it untouched: the arguments are checked before
    // page-all is set.
    EXPECT_EQ(events(), Texts{});
}

TEST_F(SyncRun, EmptyListPagesAllAndEnablesOnly) {
    run();
    EXPECT_EQ(events(), Texts{"page-all"});
    const auto calls = engine_calls();
    ASSERT_EQ(calls.size(), 1u);
    // "enable" is sent with a CR of its own, whereas commands from the list end in the LF that
    // normalisation gives them.
    expect_call(calls[0], HS_OP_EXECUTE, "enable\r");
    EXPECT_EQ(records(), Texts{});
}

TEST_F(SyncRun, EachCommandUnderItsBannerThenFlushed) {
    define("show clock", "12:00:00\r\n");
    define("show version", "tech 1.0\r\n");
    add("show clock");
    add("show version\r\n");
    run();

    // The banner shows the command without its line end, while the engine receives it with the LF,
    // as the calls below check.
    EXPECT_EQ(events(), (Texts{"page-all", banner("show clock"), print("12:00:00\r\n"), "flush",
                               banner("show version"), print("tech 1.0\r\n"), "flush"}));
    const auto calls = engine_calls();
    ASSERT_EQ(calls.size(), 3u);
    expect_call(calls[0], HS_OP_EXECUTE, "enable\r");
    expect_call(calls[1], HS_OP_WITH_ARG, "show clock\n");
    expect_call(calls[2], HS_OP_WITH_ARG, "show version\n");
    EXPECT_EQ(records(), Texts{});

    // The list is borrowed: texts and flags are as before.
    EXPECT_EQ(texts(&list_), (Texts{"show clock\n", "show version\n"}));
    for (tech_cmd_list *l = list_.next; l != &list_; l = l->next) {
        // The cast from link to node works only while the link is the first member of
        // tech_cmd_node.
        EXPECT_EQ(reinterpret_cast<tech_cmd_node *>(l)->executed, 0u);
    }
}

TEST_F(SyncRun, FailedEnableEndsRunWithoutBanner) {
    define("show clock", "12:00:00\r\n");
    add("show clock");
    hs_script_fail(HS_OP_EXECUTE, "enable", -1, 0);
    run();
    EXPECT_EQ(events(), Texts{"page-all"});
    // The single call is "enable" itself; "show clock" is not asked for once that has failed.
    EXPECT_EQ(hs_exec_count(), 1u);
    EXPECT_EQ(records(), Texts{fail_record("enable\r", 218)});
}

// "enable" fails only below 0, a command whenever its result is not 0.
TEST_F(SyncRun, FailedCommandIsLoggedFlushedAndRunGoesOn) {
    define("show clock", "12:00:00\r\n");
    define("show version", "tech 1.0\r\n");
    define("show uptime", "up 3 days\r\n");
    add("show clock");
    add("show version");
    add("show uptime");
    // Both calls are scripted to return 1: for "enable" this counts as success and leaves no
    // record, for "show version" it is a failure.
    hs_script_fail(HS_OP_EXECUTE, "enable", 1, 0);
    hs_script_fail(HS_OP_WITH_ARG, "show version", 1, 0);
    run();

    // The failed command keeps its banner and its flush but has no print between them, and the
    // next command follows as usual.
    EXPECT_EQ(events(), (Texts{"page-all", banner("show clock"), print("12:00:00\r\n"), "flush",
                               banner("show version"), "flush", banner("show uptime"),
                               print("up 3 days\r\n"), "flush"}));
    EXPECT_EQ(hs_exec_count(), 4u);
    EXPECT_EQ(records(), Texts{fail_record("show version\n", 239)});
}

TEST_F(SyncRun, LongOutputReachesDisplayInPieces) {
    const std::string out = pattern(5000);
    define("show log", out);
    add("show log");
    run();
    // 5000 bytes make pieces of 2048, 2048 and 904. The flush comes once, after the whole command,
    // not after each piece.
    EXPECT_EQ(events(), (Texts{"page-all", banner("show log"), print(out.substr(0, 2048)),
                               print(out.substr(2048, 2048)), print(out.substr(4096)), "flush"}));
}

TEST_F(SyncRun, EmptyEntryRunsUnderEmptyBanner) {
    define("show clock", "12:00:00\r\n");
    ASSERT_NE(tech_client_add_cmd(&list_, std::string("\0x", 2).c_str(), 2), nullptr);
    add("show clock");
    run();
    const auto calls = engine_calls();
    ASSERT_EQ(calls.size(), 3u);
    expect_call(calls[1], HS_OP_WITH_ARG, "");
    expect_call(calls[2], HS_OP_WITH_ARG, "show clock\n");
    const Texts ev = events();
    // Guards both the index 1 and the step back of three from the end.
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[1], banner(""));
    // The last three events are taken from the end, so whatever the engine prints for the empty
    // command in between is left open.
    EXPECT_EQ(Texts(ev.end() - 3, ev.end()),
              (Texts{banner("show clock"), print("12:00:00\r\n"), "flush"}));
}

struct PieceCase {
    int len;
    // The lengths add up to len, and there are none when len is 0 or less.
    std::vector<std::size_t> pieces;  // lengths printed, in order
};

class ShowResultPieces : public RunTest, public ::testing::WithParamInterface<PieceCase> {
  protected:
    // The prints that out cut into the case's pieces makes.
    Texts expected_prints(const std::string &out) const {
        Texts expected;
        std::size_t at = 0;
        for (std::size_t n : GetParam().pieces) {
            expected.push_back(print(out.substr(at, n)));
            at += n;
        }
        return expected;
    }
};

TEST_P(ShowResultPieces, PrintsAtMost2048BytesAtATime) {
    const int len = GetParam().len;
    // A negative length gives an empty text here; cast directly, it would ask for a huge string.
    const std::string out = pattern(len > 0 ? static_cast<std::size_t>(len) : 0);
    tech_client_show_result(display(), out.c_str(), len);
    EXPECT_EQ(events(), expected_prints(out));
    EXPECT_EQ(records(), Texts{});
}

// A text that runs on past its length (no NUL there) is printed exactly as
// the same text cut at its length.
TEST_P(ShowResultPieces, NeverPrintsPastTheLength) {
    const int len = GetParam().len;
    const std::string out = pattern(len > 0 ? static_cast<std::size_t>(len) : 0);
    // For lengths -1 and 0 the text consists of the extra words alone, so a single print would
    // already fail the test.
    const std::string longer = out + "beyond the length";
    tech_client_show_result(display(), longer.c_str(), len);
    EXPECT_EQ(events(), expected_prints(out));
    EXPECT_EQ(records(), Texts{});
}

// A length that is an exact multiple of 2048 must not end in an empty print, and one byte more
// must give a piece of its own.
INSTANTIATE_TEST_SUITE_P(Lengths, ShowResultPieces,
                         ::testing::Values(PieceCase{-1, {}}, PieceCase{0, {}}, PieceCase{1, {1}},
                                           PieceCase{2048, {2048}}, PieceCase{2049, {2048, 1}},
                                           PieceCase{4096, {2048, 2048}},
                                           PieceCase{4097, {2048, 2048, 1}}));

// The output ends at the text's first NUL: nothing behind it is read.
TEST_F(RunTest, ShowResultEndsAtTheFirstNul) {
    std::string out = pattern(3000);
    // Without this NUL the 3000 bytes would be printed as 2048 and 952; with it, only the first
    // 100 go out, although the length passed stays 3000.
    out[100] = '\0';
    tech_client_show_result(display(), out.c_str(), 3000);
    EXPECT_EQ(events(), (Texts{print(out.substr(0, 100))}));
}

TEST_F(RunTest, ShowResultWithoutDisplayDropsOutput) {
    tech_client_show_result(nullptr, "12:00:00\r\n", 10);
    EXPECT_EQ(records(), Texts{kRecord165});
}

// A null text is no output at any length; without a display the record
// comes first, as for any text.
TEST_F(RunTest, ShowResultOfANullTextPrintsNothing) {
    // Covers a negative and a zero length, a single byte, one whole piece and a length of several
    // pieces.
    for (int len : {-1, 0, 1, 2048, 5000}) {
        SCOPED_TRACE(len);
        tech_client_show_result(display(), nullptr, len);
    }
    EXPECT_EQ(events(), Texts{});
    EXPECT_EQ(records(), Texts{});
    tech_client_show_result(nullptr, nullptr, 10);
    // Both arguments are null, yet there is one record: the display is checked before the text, so
    // a missing text does not hide a missing display.
    EXPECT_EQ(records(), Texts{kRecord165});
}

}  // namespace
