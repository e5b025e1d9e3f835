// The debug-support command tree: its exact table values, and how the
// engine walks it (offers, completion, mode changes, the test nodes).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/engine.h"
#include "cli/tree.h"
#include "hostsim.h"
#include "tech_cli.h"
#include "test_records.h"
#include "test_support.h"

namespace {

using tech_cli_test::TmpdirTest;

// ------------------------------------------------------------ table values

struct NodeRow {
    const char *name;
    cli_node *node;
    cli_node_action action;
    const void *arg;  // only checked for append points (their name text)
    cli_node *match;
    cli_node *alt;
};

TEST(TreeTables, NodesHaveTheirActionsAndLinks) {
    using namespace tech_cli;
    const NodeRow rows[] = {
        {"Tshow_tech_support_extend_here", &Tshow_tech_support_extend_here, append_here_action,
         nullptr, &Tno_alt, nullptr},
        {"Tshow_current_business_eol", &Tshow_current_business_eol, eol_action, nullptr, nullptr,
         nullptr},
        {"Tshow_current_business", &Tshow_current_business, common_keyword_action, nullptr,
         &Tshow_current_business_eol, &Tshow_tech_support_extend_here},
        {"Tshow_current_business_test", &Tshow_current_business_test,
         testexp_show_current_business_test, nullptr, nullptr, &Tno_alt},
        {"Tshow_tech_support", &Tshow_tech_support, common_keyword_action, nullptr,
         &Tshow_current_business_test, &Tno_alt},
        {"Tshow_tech_supprot_test", &Tshow_tech_supprot_test, testexp_show_tech_supprot_test,
         nullptr, nullptr, &Tno_alt},
        {"Tdebug_support_show_command_extend_here", &Tdebug_support_show_command_extend_here,
         append_here_action, nullptr, &Tno_alt, nullptr},
        {"Tdebug_support_show", &Tdebug_support_show, common_keyword_action, nullptr,
         &Tdebug_support_show_command_extend_here, &Tno_alt},
        {"Tdebug_support_extend_here", &Tdebug_support_extend_here, append_here_action, nullptr,
         &Tno_alt, nullptr},
        {"Tdebug_support_exit_eol", &Tdebug_support_exit_eol, eol_action, nullptr, nullptr,
         nullptr},
        {"Tdebug_support_exit", &Tdebug_support_exit, common_keyword_action, nullptr,
         &Tdebug_support_exit_eol, &Tdebug_support_extend_here},
        {"Tdebug_support_end_eol", &Tdebug_support_end_eol, eol_action, nullptr, nullptr, nullptr},
        {"Tdebug_support_end", &Tdebug_support_end, common_keyword_action, nullptr,
         &Tdebug_support_end_eol, &Tdebug_support_exit},
        {"Tdebug_support_help", &Tdebug_support_help, help_string_action, nullptr, nullptr,
         &Tdebug_support_end},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.node->action, r.action);
        EXPECT_EQ(r.node->match, r.match);
        EXPECT_EQ(r.node->alt, r.alt);
        EXPECT_EQ(r.node->reserved, 0u);
    }
    EXPECT_STREQ(static_cast<const char *>(Tshow_tech_support_extend_here.arg),
                 "show_tech_support_extend_here");
    EXPECT_STREQ(static_cast<const char *>(Tdebug_support_show_command_extend_here.arg),
                 "debug_support_show_command_extend_here");
    EXPECT_STREQ(static_cast<const char *>(Tdebug_support_extend_here.arg),
                 "debug_support_extend_here");
}

struct KeywordRow {
    cli_node *node;
    const char *text;
    const char *help;
    uintptr_t attr;
    uint32_t w7;
    uintptr_t w8;
    uintptr_t w9;
};

TEST(TreeTables, KeywordRecordsHoldAllTwelveWords) {
    using namespace tech_cli;
    const KeywordRow rows[] = {
        {&Tshow_current_business, "current-business", "Current business command", 0xe, 2, 0, 0},
        {&Tshow_tech_support, "tech-support", "Technology support command", 0x1e, 2, 0, 0},
        {&Tdebug_support_show, "show", "Show in Debug Support mode", 0x9e, 0xa, 0x4bb8, 0x20},
        {&Tdebug_support_exit, "exit", "Exit from Debug Support mode", 0x80, 0x42, 0x4db0, 0},
        {&Tdebug_support_end, "end", "Exit from Debug Support mode", 0x80, 0x42, 0x4db0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        auto *k = static_cast<const cli_keyword_rec *>(r.node->arg);
        EXPECT_STREQ(k->text, r.text);
        EXPECT_STREQ(k->help, r.help);
        EXPECT_EQ(k->w3, 0u);
        EXPECT_EQ(k->attr, r.attr);
        EXPECT_EQ(k->attr2, r.attr);
        EXPECT_EQ(k->w6, 1u);
        EXPECT_EQ(k->w7_lo, r.w7);
        EXPECT_EQ(k->w7_hi, 0u);
        EXPECT_EQ(k->w8, r.w8);
        EXPECT_EQ(k->w9, r.w9);
        EXPECT_EQ(k->w10, 0u);
        EXPECT_EQ(k->text2, k->text);  // the same string, not a copy
        EXPECT_EQ(k->w12, 1u);
    }
}

TEST(TreeTables, EndOfLineTestAndHelpRecords) {
    using namespace tech_cli;
    const struct {
        cli_node *node;
        cli_command_fn func;
    } eols[] = {
        {&Tshow_current_business_eol, tech_show_current_command},
        {&Tdebug_support_exit_eol, comm_exit_command},
        {&Tdebug_support_end_eol, comm_end_command},
    };
    for (const auto &e : eols) {
        auto *rec = static_cast<const cli_eol_rec *>(e.node->arg);
        EXPECT_EQ(rec->one, 1u);
        EXPECT_EQ(rec->func, e.func);
        EXPECT_EQ(rec->zero, 0u);
    }

    auto *cb = static_cast<const cli_test_rec *>(Tshow_current_business_test.arg);
    EXPECT_EQ(cb->pass, &Tshow_current_business);
    EXPECT_EQ(cb->fail, &Tshow_tech_support_extend_here);
    EXPECT_EQ(cb->test, tech_current_hb_registered);
    auto *ts = static_cast<const cli_test_rec *>(Tshow_tech_supprot_test.arg);
    EXPECT_EQ(ts->pass, &Tshow_tech_support);
    EXPECT_EQ(ts->fail, &Tno_alt);
    EXPECT_EQ(ts->test, tech_mode_is_debug_support);

    auto *help = static_cast<const cli_help_rec *>(Tdebug_support_help.arg);
    EXPECT_STREQ(help->text, "Debug commands: \n");
    EXPECT_EQ(help->one, 1u);
    EXPECT_EQ(help->w3, 0u);
    EXPECT_EQ(help->w4, 0u);
}

TEST(TreeTables, ModeRecordHoldsThirteenWords) {
    const cli_mode &m = mode_debug_support;
    EXPECT_STREQ(m.name, "debug_support");
    EXPECT_STREQ(m.prompt, "(support)");
    EXPECT_EQ(m.top, &tech_cli::Tdebug_support_help);
    EXPECT_EQ(m.w4 | m.w5 | m.w6 | m.w7 | m.w9 | m.w10 | m.w13, 0u);
    EXPECT_STREQ(m.parent, "exec");
    EXPECT_STREQ(m.desc, "Debug mode");
    const auto *w12 = reinterpret_cast<const uint8_t *>(&m.flag1);
    EXPECT_EQ(std::vector<uint8_t>(w12, w12 + 8), (std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0, 0}));
}

// --------------------------------------------------------- test functions

TEST(TreeTests, ModeTestComparesTheCurrentModeName) {
    cli_mode other = mode_debug_support;
    const struct {
        const char *name;
        int expected;
    } cases[] = {
        {"debug_support", 1},  {"exec", 0}, {"debug_suppor", 0},
        {"debug_support2", 0}, {"", 0},     {nullptr, 0},  // a null name is ordered before any text
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        other.name = c.name;
        cli_parse_ctx ctx{&other, nullptr};
        EXPECT_EQ(tech_cli::tech_mode_is_debug_support(&ctx), c.expected);
    }
    cli_parse_ctx no_mode{nullptr, nullptr};
    EXPECT_EQ(tech_cli::tech_mode_is_debug_support(&no_mode), 0);
}

void nop_handler(void *) {}

TEST(TreeTests, HandlerTestFollowsTheHook) {
    cli_parse_ctx ctx{&mode_debug_support, nullptr};
    tech_reg_status_func(nullptr);
    EXPECT_EQ(tech_cli::tech_current_hb_registered(&ctx), 0);
    tech_reg_status_func(nop_handler);
    EXPECT_EQ(tech_cli::tech_current_hb_registered(&ctx), 1);
    EXPECT_EQ(tech_cli::tech_current_hb_registered(nullptr), 1);  // the context is not used
    tech_reg_status_func(nullptr);
    EXPECT_EQ(tech_cli::tech_current_hb_registered(&ctx), 0);
}

// ------------------------------------------------------------ the walker

struct Calls {
    std::vector<std::string> lines;
    std::vector<hs_session *> handler_sessions;  // what the handler's argument showed
    std::vector<std::string> handler_lines;
};
Calls g_calls;

void record_cmd(hs_exec *ex, void *user) {
    g_calls.lines.push_back(hs_exec_line(ex));
    hs_out_printf(ex, "%s ran\n", static_cast<const char *>(user));
}

// The engine hands its running line to command functions; the handler
// receives that same pointer and can use it as one.
void record_handler(void *arg) {
    auto *ex = static_cast<hs_exec *>(arg);
    g_calls.handler_sessions.push_back(hs_exec_session(ex));
    g_calls.handler_lines.push_back(hs_exec_line(ex));
    hs_out_printf(ex, "business as usual\n");
}

class TreeWalk : public TmpdirTest {
  protected:
    void SetUp() override {
        TmpdirTest::SetUp();
        hs_reset();
        tech_lib_cmd_init();
        tech_reg_status_func(nullptr);
        g_calls = {};
        display_ = hs_display_new();
        session_ = hs_session_new(display_);
        ASSERT_EQ(hs_session_set_mode(session_, "debug_support"), 0);
    }
    void TearDown() override {
        tech_reg_status_func(nullptr);
        hs_session_free(session_);
        hs_display_free(display_);
        TmpdirTest::TearDown();
    }
    std::string offers(const char *partial) {
        char buf[4096];
        hs_session_offers(session_, partial, buf, sizeof buf);
        return buf;
    }
    std::string text() {
        size_t len = 0;
        char *p = hs_display_text(display_, &len);
        std::string s(p, len);
        free(p);
        return s;
    }
    hs_display *display_ = nullptr;
    hs_session *session_ = nullptr;
};

constexpr char kEndOffer[] = "end\tExit from Debug Support mode\n";
constexpr char kExitOffer[] = "exit\tExit from Debug Support mode\n";
constexpr char kShowOffer[] = "show\tShow in Debug Support mode\n";
constexpr char kTechSupportOffer[] = "tech-support\tTechnology support command\n";
constexpr char kCurrentBusinessOffer[] = "current-business\tCurrent business command\n";

TEST_F(TreeWalk, EndAndExitCompleteAndLeaveTheMode) {
    EXPECT_STREQ(hs_session_prompt(session_), "(support)");
    EXPECT_EQ(offers(""), std::string(kEndOffer) + kExitOffer + kShowOffer);
    EXPECT_EQ(offers("end"), "<cr>\n");
    EXPECT_EQ(offers("exit"), "<cr>\n");

    EXPECT_EQ(hs_session_line(session_, "exit"), 0);
    EXPECT_STREQ(hs_session_mode(session_), "exec");
    ASSERT_EQ(hs_session_set_mode(session_, "debug_support"), 0);
    EXPECT_EQ(hs_session_line(session_, "end\r\n"), 0);
    EXPECT_STREQ(hs_session_mode(session_), "exec");
    ASSERT_EQ(hs_session_set_mode(session_, "debug_support"), 0);
    EXPECT_EQ(hs_session_line(session_, "end now"), -1);
    EXPECT_STREQ(hs_session_mode(session_), "debug_support");
}

TEST_F(TreeWalk, ShowAndTechSupportCompleteNothingByThemselves) {
    EXPECT_EQ(offers("show"), kTechSupportOffer);
    EXPECT_EQ(offers("show tech-support"), "");
    EXPECT_EQ(hs_session_line(session_, "show"), -1);
    EXPECT_EQ(hs_session_line(session_, "show tech-support"), -1);
    EXPECT_EQ(hs_session_line(session_, "show tech-support current-business"), -1);
    EXPECT_EQ(text(), "% Incomplete command.\r\n% Unknown command.\r\n% Unknown command.\r\n");
}

TEST_F(TreeWalk, OtherModulesCommandsAtTheThreeAppendPoints) {
    ASSERT_EQ(hs_define_at(520, "ping", "Ping", record_cmd, (void *)"ping"), 0);
    ASSERT_EQ(hs_define_at(521, "memory", "Memory", record_cmd, (void *)"memory"), 0);
    ASSERT_EQ(hs_define_at(522, "status", "Status", record_cmd, (void *)"status"), 0);
    ASSERT_EQ(hs_define_at(522, "logs brief", "Brief logs", record_cmd, (void *)"logs"), 0);

    EXPECT_EQ(offers(""), std::string(kEndOffer) + kExitOffer + kShowOffer + "ping\tPing\n");
    EXPECT_EQ(offers("show"), std::string(kTechSupportOffer) + "memory\tMemory\n");
    EXPECT_EQ(offers("show tech-support"), "status\tStatus\nlogs\t\n");
    EXPECT_EQ(offers("show tech-support logs"), "brief\tBrief logs\n");

    EXPECT_EQ(hs_session_line(session_, "ping"), 0);
    EXPECT_EQ(hs_session_line(session_, "show memory"), 0);
    EXPECT_EQ(hs_session_line(session_, "show tech-support status"), 0);
    EXPECT_EQ(hs_session_line(session_, "show tech-support logs brief"), 0);
    EXPECT_EQ(g_calls.lines,
              (std::vector<std::string>{"ping", "show memory", "show tech-support status",
                                        "show tech-support logs brief"}));
    EXPECT_EQ(text(), "ping ran\nmemory ran\nstatus ran\nlogs ran\n");
}

TEST_F(TreeWalk, CurrentBusinessOnlyWhileAHandlerIsRegistered) {
    ASSERT_EQ(hs_define_at(522, "status", "Status", record_cmd, (void *)"status"), 0);
    EXPECT_EQ(offers("show tech-support"), "status\tStatus\n");

    tech_reg_status_func(record_handler);
    EXPECT_EQ(offers("show tech-support"), std::string(kCurrentBusinessOffer) + "status\tStatus\n");
    EXPECT_EQ(offers("show tech-support current-business"), "<cr>\n");
    EXPECT_EQ(hs_session_line(session_, "show tech-support status"), 0);  // 522 still reached
    EXPECT_EQ(hs_session_line(session_, "show tech-support current-business"), 0);
    EXPECT_EQ(g_calls.handler_sessions, std::vector<hs_session *>{session_});
    EXPECT_EQ(g_calls.handler_lines,
              std::vector<std::string>{"show tech-support current-business"});
    EXPECT_EQ(text(), "status ran\nbusiness as usual\n");

    tech_reg_status_func(nullptr);
    EXPECT_EQ(offers("show tech-support"), "status\tStatus\n");
    EXPECT_EQ(hs_session_line(session_, "show tech-support current-business"), -1);
    EXPECT_EQ(g_calls.handler_lines.size(), 1u);
}

TEST_F(TreeWalk, TechSupportBranchOffersNothingInAnotherMode) {
    // A mode of this test whose top node is an append point holding the
    // library's test node, as a module could hang it.
    static cli_node point = {append_here_action, "own_point", &Tno_alt, nullptr, 0};
    static cli_mode own = cli_test::mode("own_mode", &point);
    ASSERT_EQ(cli_add_mode(&own), 0);
    ASSERT_EQ(cli_add_append_point(930, &point, "own point"), 0);
    ASSERT_EQ(cli_add_command(930, &Tshow_tech_supprot_test, "tech-support here"), 0);
    ASSERT_EQ(hs_define_at(522, "status", "Status", record_cmd, (void *)"status"), 0);
    tech_reg_status_func(record_handler);

    char buf[256];
    EXPECT_EQ(hs_offers("own_mode", "", buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(hs_offers("own_mode", "tech-support", buf, sizeof buf), 0u);
    ASSERT_EQ(hs_session_set_mode(session_, "own_mode"), 0);
    EXPECT_EQ(hs_session_line(session_, "tech-support status"), -1);
    EXPECT_TRUE(g_calls.lines.empty());
    // The same node still passes where the mode is debug_support.
    EXPECT_EQ(hs_offers("debug_support", "show", buf, sizeof buf), 1u);
    EXPECT_STREQ(buf, kTechSupportOffer);
}

// The test-node actions name themselves in the parse context and hand the
// call on unchanged: run each with a test record of this test's own.
std::vector<std::string> g_test_names;
std::vector<const cli_mode *> g_test_modes;
int spy_test(cli_parse_ctx *ctx) {
    g_test_names.push_back(ctx->test_name ? ctx->test_name : "(null)");
    g_test_modes.push_back(ctx->mode);
    return 1;
}

TEST_F(TreeWalk, TestActionsNameThemselvesAndPassTheCallOn) {
    static cli_keyword_rec kw = cli_test::keyword("spied", "Spied");
    static cli_node spied = {common_keyword_action, &kw, &Tno_alt, &Tno_alt, 0};
    static cli_test_rec rec = {&spied, &Tno_alt, spy_test};
    static cli_node by_business = {tech_cli::testexp_show_current_business_test, &rec, nullptr,
                                   &Tno_alt, 0};
    static cli_node by_support = {tech_cli::testexp_show_tech_supprot_test, &rec, nullptr, &Tno_alt,
                                  0};
    ASSERT_EQ(cli_add_command(520, &by_business, "spy 1"), 0);
    ASSERT_EQ(cli_add_command(520, &by_support, "spy 2"), 0);

    g_test_names.clear();
    g_test_modes.clear();
    EXPECT_EQ(offers(""), std::string(kEndOffer) + kExitOffer + kShowOffer + "spied\tSpied\n");
    EXPECT_EQ(g_test_names, (std::vector<std::string>{"testexp_show_current_business_test",
                                                      "testexp_show_tech_supprot_test"}));
    EXPECT_EQ(g_test_modes,
              (std::vector<const cli_mode *>{&mode_debug_support, &mode_debug_support}));
}

}  // namespace
