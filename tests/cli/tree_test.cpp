// The debug-support command tree: its exact table values (a dump compared
// with golden/tree_tables.out), and how the engine walks it (offers,
// completion, mode changes, the test nodes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tree.h"
#include "engine/engine.h"
#include "hostsim.h"
#include "tech_cli.h"
#include "test_records.h"
#include "test_support.h"

namespace {

using tech_cli_test::TmpdirTest;

// ------------------------------------------------------------ table values

// Every node the library defines, by name: the dump names each pointer it
// meets, and a link to anything not listed here shows as "<unlisted>".
struct Named {
    const char *name;
    // Untyped, so that one struct and one lookup serve both nodes and functions.
    const void *ptr;
};

// The order matters to the golden file: nodes that the walk from the mode does not reach are
// printed in the order of this list. A new library node needs an entry here to be named in the
// dump.
std::vector<Named> nodes() {
    using namespace tech_cli;
    return {
        {"Tdebug_support_help", &Tdebug_support_help},
        {"Tdebug_support_end", &Tdebug_support_end},
        {"Tdebug_support_end_eol", &Tdebug_support_end_eol},
        {"Tdebug_support_exit", &Tdebug_support_exit},
        {"Tdebug_support_exit_eol", &Tdebug_support_exit_eol},
        {"Tdebug_support_extend_here", &Tdebug_support_extend_here},
        {"Tdebug_support_show", &Tdebug_support_show},
        {"Tdebug_support_show_command_extend_here", &Tdebug_support_show_command_extend_here},
        {"Tshow_tech_supprot_test", &Tshow_tech_supprot_test},
        {"Tshow_tech_support", &Tshow_tech_support},
        {"Tshow_current_business_test", &Tshow_current_business_test},
        {"Tshow_current_business", &Tshow_current_business},
        {"Tshow_current_business_eol", &Tshow_current_business_eol},
        {"Tshow_tech_support_extend_here", &Tshow_tech_support_extend_here},
    };
}

// The functions the tables may name: the engine's node actions and command
// functions, and the library's own.
std::vector<Named> functions() {
    using namespace tech_cli;
    return {
        {"common_keyword_action", reinterpret_cast<const void *>(common_keyword_action)},
        {"eol_action", reinterpret_cast<const void *>(eol_action)},
        {"help_string_action", reinterpret_cast<const void *>(help_string_action)},
        {"append_here_action", reinterpret_cast<const void *>(append_here_action)},
        {"test_expression_action", reinterpret_cast<const void *>(test_expression_action)},
        {"testexp_show_current_business_test",
         reinterpret_cast<const void *>(testexp_show_current_business_test)},
        {"testexp_show_tech_supprot_test",
         reinterpret_cast<const void *>(testexp_show_tech_supprot_test)},
        {"tech_current_hb_registered", reinterpret_cast<const void *>(tech_current_hb_registered)},
        {"tech_mode_is_debug_support", reinterpret_cast<const void *>(tech_mode_is_debug_support)},
        {"tech_show_current_command", reinterpret_cast<const void *>(tech_show_current_command)},
        {"comm_exit_command", reinterpret_cast<const void *>(comm_exit_command)},
        {"comm_end_command", reinterpret_cast<const void *>(comm_end_command)},
    };
}

// Prints the tables as stable text: the mode record, then every node the
// mode's top reaches (depth first, match before alt, each once), then the
// listed nodes nothing reaches (the ones hung at append points at start-up),
// each with the record its action reads. Pointers are printed by name,
// numbers in hexadecimal, texts quoted with their control bytes escaped.
class TableDump {
  public:
    // Prints the mode record, then walks from its top, then offers every listed node to visit(),
    // which skips those already printed. What the last loop adds is therefore the nodes not
    // reached from the mode, and whatever they lead to.
    std::string run() {
        const cli_mode &m = mode_debug_support;
        out_ << "mode_debug_support\n";
        out_ << "  name " << text(m.name) << "\n  prompt " << text(m.prompt) << "\n  top "
             << name(m.top) << "\n  words 4-7 " << hex(m.w4) << ' ' << hex(m.w5) << ' ' << hex(m.w6)
             << ' ' << hex(m.w7) << "\n  parent " << text(m.parent) << "\n  words 9-10 "
             << hex(m.w9) << ' ' << hex(m.w10) << "\n  desc " << text(m.desc)
             << "\n  word 12 bytes";
        // Reads eight bytes starting at flag1 and prints them singly, so the dump shows where each
        // flag lies within the word. This relies on the record's layout: moving flag1 changes what
        // is printed.
        const auto *w12 = reinterpret_cast<const uint8_t *>(&m.flag1);
        for (int i = 0; i < 8; ++i) {
            out_ << ' ' << hex(w12[i]);
        }
        out_ << "\n  word 13 " << hex(m.w13) << "\n";
        visit(m.top);
        for (const Named &n : nodes()) {
            visit(static_cast<const cli_node *>(n.ptr));
        }
        return out_.str();
    }

  private:
    // A null pointer prints as "-", which keeps an absent link apart from a link to something the
    // table does not know.
    static std::string lookup(const std::vector<Named> &table, const void *p) {
        if (p == nullptr) {
            return "-";
        }
        for (const Named &n : table) {
            if (n.ptr == p) {
                return n.name;
            }
        }
        return "<unlisted>";
    }
    // Tno_alt belongs to the engine and is not in nodes(), so it is tested first; otherwise each
    // link to it would print as "<unlisted>".
    static std::string name(const cli_node *n) {
        return n == &Tno_alt ? "Tno_alt" : lookup(nodes(), n);
    }
    // A template because node actions, command functions and test functions have different pointer
    // types; all are reduced to an address for the lookup.
    template <typename F>
    static std::string fn(F f) {
        return lookup(functions(), reinterpret_cast<const void *>(f));
    }
    // With "%#jx" zero prints as plain "0" and other values get the prefix, so 520 would print as
    // "0x208". The longest 64-bit value takes 18 characters and the terminator, well within the
    // buffer.
    static std::string hex(uintptr_t v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%#jx", static_cast<uintmax_t>(v));
        return buf;
    }
    // Null gives "-" without quotes and an empty text gives a pair of quotes, so the two stay
    // distinct in the dump.
    static std::string text(const char *s) {
        if (s == nullptr) {
            return "-";
        }
        std::string q = "\"";
        for (const char *p = s; *p; ++p) {
            // Without the unsigned type a byte from 0x80 up could be negative and pass the "below
            // 0x20" test. As it is, such bytes are copied unchanged.
            const auto c = static_cast<unsigned char>(*p);
            if (c == '\n') {
                q += "\\n";
            } else if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
                // Quotes and backslashes are also written as hex, so a quote inside a text becomes
                // \x22 and cannot be taken for its end.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                q += buf;
            } else {
                q += static_cast<char>(c);
            }
        }
        return q + "\"";
    }

    // Prints one node in full before following its links. For a test node the pass and fail
    // branches come first, then match, then alt; changing this order reorders the golden file even
    // when the tables are the same.
    void visit(const cli_node *n) {
        if (n == nullptr || n == &Tno_alt ||
            std::find(seen_.begin(), seen_.end(), n) != seen_.end()) {
            return;
        }
        // Marked before any link is followed, so a node that links back to itself, directly or
        // through others, ends the recursion instead of repeating it.
        seen_.push_back(n);
        out_ << "node " << name(n) << "\n  action " << fn(n->action) << "\n  match "
             << name(n->match) << "\n  alt " << name(n->alt) << "\n  reserved " << hex(n->reserved)
             << "\n";
        // record() finishes this node's block of text and returns non-null only for the two test
        // actions, whose branches hang in the record and not in the node.
        const cli_test_rec *test = record(n);
        if (test != nullptr) {
            visit(test->pass);
            visit(test->fail);
        }
        visit(n->match);
        visit(n->alt);
    }

    // Prints the node's record; the test record, when it is one, for the
    // walk to follow.
    const cli_test_rec *record(const cli_node *n) {
        using namespace tech_cli;
        if (n->action == common_keyword_action) {
            // The action decides what arg points to, so each cast is valid only under its own
            // action check. A node with a new action needs a branch of its own here.
            const auto *k = static_cast<const cli_keyword_rec *>(n->arg);
            // For text2 the pointers are compared, not the characters: a separate copy of the same
            // word would print as quoted text and so differ from the golden file.
            out_ << "  keyword " << text(k->text) << "\n  help " << text(k->help) << "\n  word 3 "
                 << hex(k->w3) << "\n  attr " << hex(k->attr) << ' ' << hex(k->attr2)
                 << "\n  word 6 " << hex(k->w6) << "\n  word 7 " << hex(k->w7_lo) << ' '
                 << hex(k->w7_hi) << "\n  words 8-10 " << hex(k->w8) << ' ' << hex(k->w9) << ' '
                 << hex(k->w10) << "\n  text2 "
                 << (k->text2 == k->text ? "the keyword's pointer" : text(k->text2))
                 << "\n  word 12 " << hex(k->w12) << "\n";
        } else if (n->action == eol_action) {
            const auto *e = static_cast<const cli_eol_rec *>(n->arg);
            out_ << "  eol " << hex(e->one) << ' ' << fn(e->func) << ' ' << hex(e->zero) << "\n";
        } else if (n->action == help_string_action) {
            const auto *h = static_cast<const cli_help_rec *>(n->arg);
            out_ << "  help " << text(h->text) << ' ' << hex(h->one) << ' ' << hex(h->w3) << ' '
                 << hex(h->w4) << "\n";
        } else if (n->action == append_here_action) {
            out_ << "  point " << text(static_cast<const char *>(n->arg)) << "\n";
        } else if (n->action == testexp_show_current_business_test ||
                   n->action == testexp_show_tech_supprot_test) {
            const auto *t = static_cast<const cli_test_rec *>(n->arg);
            out_ << "  test " << fn(t->test) << " pass " << name(t->pass) << " fail "
                 << name(t->fail) << "\n";
            // Handed back so that visit() can reach the nodes behind pass and fail.
            return t;
        } else {
            // With an unfamiliar action the type of arg is unknown, so it is reported without
            // being read.
            out_ << "  arg <unknown record>\n";
        }
        return nullptr;
    }

    std::ostringstream out_;
    // Holds the nodes printed so far, for the whole run; the walk from the mode and the loop over
    // the listed nodes share it.
    std::vector<const cli_node *> seen_;
};

// The tables, every word of every record, against the checked-in dump
// (UPDATE_GOLDEN=1 rewrites it after a deliberate change).
TEST(TreeTables, MatchTheGoldenDump) {
    tech_cli_test::expect_golden("cli/golden/tree_tables.out", TableDump().run());
}

// --------------------------------------------------------- test functions

TEST(TreeTests, ModeTestComparesTheCurrentModeName) {
    // A copy, so that the name can be changed without touching the library's record. That the copy
    // still gives 1 for "debug_support" shows that the test goes by name and not by the record's
    // address.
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
    // A context without a mode must give 0 and not be dereferenced.
    cli_parse_ctx no_mode{nullptr, nullptr};
    EXPECT_EQ(tech_cli::tech_mode_is_debug_support(&no_mode), 0);
}

// Only its registration counts: the test function reports whether a handler is set and does not
// need to call it.
void nop_handler(void *) {}

TEST(TreeTests, HandlerTestFollowsTheHook) {
    cli_parse_ctx ctx{&mode_debug_support, nullptr};
    // The hook is state of the whole process, so the test sets it to null first and leaves it null
    // for the tests that follow.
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
// Global because the callbacks are plain functions with no access to the fixture; SetUp empties it
// before each test.
Calls g_calls;

void record_cmd(hs_exec *ex, void *user) {
    // Stores the whole line as typed, while the output uses the user text given at definition:
    // "show memory" is recorded, "memory ran" is printed.
    g_calls.lines.push_back(hs_exec_line(ex));
    hs_out_printf(ex, "%s ran\n", static_cast<const char *>(user));
}

// The engine hands its running line to command functions; the handler
// receives that same pointer and can use it as one.
void record_handler(void *arg) {
    auto *ex = static_cast<hs_exec *>(arg);
    // Comparing this session with the test's own shows that the pointer passed through the library
    // is the engine's running line.
    g_calls.handler_sessions.push_back(hs_exec_session(ex));
    g_calls.handler_lines.push_back(hs_exec_line(ex));
    hs_out_printf(ex, "business as usual\n");
}

class TreeWalk : public TmpdirTest {
  protected:
    void SetUp() override {
        TmpdirTest::SetUp();
        // The tests hang commands at the append points and compare complete offer lists, so each
        // one starts from a reset engine with the tree registered afresh. This calls
        // tech_lib_cmd_init directly because tech_client_init registers only once per process.
        hs_reset();
        tech_lib_cmd_init();
        tech_reg_status_func(nullptr);
        g_calls = {};
        display_ = hs_display_new();
        session_ = hs_session_new(display_);
        // Has to follow the registration above, which is what makes the mode known to the engine.
        ASSERT_EQ(hs_session_set_mode(session_, "debug_support"), 0);
    }
    void TearDown() override {
        tech_reg_status_func(nullptr);
        // The session was created on the display, so it goes first.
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
        // The text comes with its length and in an allocated buffer that the caller must free; it
        // is copied into a string before that.
        char *p = hs_display_text(display_, &len);
        std::string s(p, len);
        free(p);
        return s;
    }
    hs_display *display_ = nullptr;
    hs_session *session_ = nullptr;
};

// Each offer is the word, a tab, the help text and a newline. The tests join these constants in
// the order in which the tree offers them.
constexpr char kEndOffer[] = "end\tExit from Debug Support mode\n";
constexpr char kExitOffer[] = "exit\tExit from Debug Support mode\n";
constexpr char kShowOffer[] = "show\tShow in Debug Support mode\n";
constexpr char kTechSupportOffer[] = "tech-support\tTechnology support command\n";
constexpr char kCurrentBusinessOffer[] = "current-business\tCurrent business command\n";

TEST_F(TreeWalk, EndAndExitCompleteAndLeaveTheMode) {
    EXPECT_STREQ(hs_session_prompt(session_), "(support)");
    EXPECT_EQ(offers(""), std::string(kEndOffer) + kExitOffer + kShowOffer);
    // "<cr>" stands for a line that can be run as it is; both words complete a command on their
    // own.
    EXPECT_EQ(offers("end"), "<cr>\n");
    EXPECT_EQ(offers("exit"), "<cr>\n");

    EXPECT_EQ(hs_session_line(session_, "exit"), 0);
    EXPECT_STREQ(hs_session_mode(session_), "exec");
    // The line before left the mode, so it has to be entered again before "end" can be tried.
    ASSERT_EQ(hs_session_set_mode(session_, "debug_support"), 0);
    // A trailing line end is not taken as another word.
    EXPECT_EQ(hs_session_line(session_, "end\r\n"), 0);
    EXPECT_STREQ(hs_session_mode(session_), "exec");
    ASSERT_EQ(hs_session_set_mode(session_, "debug_support"), 0);
    // An extra word makes the line fail, and the command must not run in part: the mode stays as
    // it was.
    EXPECT_EQ(hs_session_line(session_, "end now"), -1);
    EXPECT_STREQ(hs_session_mode(session_), "debug_support");
}

TEST_F(TreeWalk, ShowAndTechSupportCompleteNothingByThemselves) {
    EXPECT_EQ(offers("show"), kTechSupportOffer);
    // No handler is registered and nothing is hung at 522, so there is nothing to offer after
    // "tech-support".
    EXPECT_EQ(offers("show tech-support"), "");
    EXPECT_EQ(hs_session_line(session_, "show"), -1);
    EXPECT_EQ(hs_session_line(session_, "show tech-support"), -1);
    EXPECT_EQ(hs_session_line(session_, "show tech-support current-business"), -1);
    // The first message differs because "show" still has a word to follow it, whereas the other
    // two lines find no continuation.
    EXPECT_EQ(text(), "% Incomplete command.\r\n% Unknown command.\r\n% Unknown command.\r\n");
}

TEST_F(TreeWalk, OtherModulesCommandsAtTheThreeAppendPoints) {
    // The three numbers stand for three depths: 520 for the top of the mode, 521 for the words
    // after "show", 522 for those after "show tech-support".
    ASSERT_EQ(hs_define_at(520, "ping", "Ping", record_cmd, (void *)"ping"), 0);
    ASSERT_EQ(hs_define_at(521, "memory", "Memory", record_cmd, (void *)"memory"), 0);
    ASSERT_EQ(hs_define_at(522, "status", "Status", record_cmd, (void *)"status"), 0);
    ASSERT_EQ(hs_define_at(522, "logs brief", "Brief logs", record_cmd, (void *)"logs"), 0);

    EXPECT_EQ(offers(""), std::string(kEndOffer) + kExitOffer + kShowOffer + "ping\tPing\n");
    EXPECT_EQ(offers("show"), std::string(kTechSupportOffer) + "memory\tMemory\n");
    // "logs" was defined only as the first word of "logs brief", so it is offered with an empty
    // help text; the given help goes to the last word.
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
    // Gives point 522 a command of its own, so the test can see that the branch stays reachable
    // whether or not current-business is offered.
    ASSERT_EQ(hs_define_at(522, "status", "Status", record_cmd, (void *)"status"), 0);
    EXPECT_EQ(offers("show tech-support"), "status\tStatus\n");

    // Nothing is registered again after the hook changes: the handler test is evaluated during
    // each walk, so the offers follow at once.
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
    // With the hook cleared, the full line typed by hand fails too, so the word is closed off and
    // not merely hidden from the offers. The next check confirms that the handler did not run
    // again.
    EXPECT_EQ(hs_session_line(session_, "show tech-support current-business"), -1);
    EXPECT_EQ(g_calls.handler_lines.size(), 1u);
}

TEST_F(TreeWalk, TechSupportBranchOffersNothingInAnotherMode) {
    // A mode of this test whose top node is an append point holding the
    // library's test node, as a module could hang it.
    static cli_node point = {append_here_action, "own_point", &Tno_alt, nullptr, 0};
    static cli_mode own = cli_test::mode("own_mode", &point);
    // The new mode is added first, then its append point under number 930, then the library's test
    // node as a command at that number.
    ASSERT_EQ(cli_add_mode(&own), 0);
    ASSERT_EQ(cli_add_append_point(930, &point, "own point"), 0);
    ASSERT_EQ(cli_add_command(930, &Tshow_tech_supprot_test, "tech-support here"), 0);
    // With a command at 522 and a handler registered, the branch would have something to offer in
    // debug_support, so the empty result below can only come from the mode test.
    ASSERT_EQ(hs_define_at(522, "status", "Status", record_cmd, (void *)"status"), 0);
    tech_reg_status_func(record_handler);

    char buf[256];
    EXPECT_EQ(hs_offers("own_mode", "", buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(hs_offers("own_mode", "tech-support", buf, sizeof buf), 0u);
    ASSERT_EQ(hs_session_set_mode(session_, "own_mode"), 0);
    // The typed line has to fail as well, and the recorder checked next shows that the command at
    // 522 was not run.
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
// Returns 1 so that the walk takes the pass branch and offers the node hung there.
int spy_test(cli_parse_ctx *ctx) {
    // Building a string from a null pointer is undefined, so a missing name is recorded as a
    // visible text instead.
    g_test_names.push_back(ctx->test_name ? ctx->test_name : "(null)");
    g_test_modes.push_back(ctx->mode);
    return 1;
}

TEST_F(TreeWalk, TestActionsNameThemselvesAndPassTheCallOn) {
    static cli_keyword_rec kw = cli_test::keyword("spied", "Spied");
    static cli_node spied = {common_keyword_action, &kw, &Tno_alt, &Tno_alt, 0};
    // Both test nodes share this record: the pass branch leads to the "spied" keyword, the other
    // is empty, and spy_test decides between them.
    static cli_test_rec rec = {&spied, &Tno_alt, spy_test};
    static cli_node by_business = {tech_cli::testexp_show_current_business_test, &rec, nullptr,
                                   &Tno_alt, 0};
    static cli_node by_support = {tech_cli::testexp_show_tech_supprot_test, &rec, nullptr, &Tno_alt,
                                  0};
    // Both nodes hang at 520 and are reached in the order they are added, which the expected names
    // below depend on.
    ASSERT_EQ(cli_add_command(520, &by_business, "spy 1"), 0);
    ASSERT_EQ(cli_add_command(520, &by_support, "spy 2"), 0);

    // Cleared after the registrations, so only calls made by the offers walk are counted.
    g_test_names.clear();
    g_test_modes.clear();
    // "spied" is offered once although both nodes pass and lead to it; the two recorded names show
    // that both tests ran all the same.
    EXPECT_EQ(offers(""), std::string(kEndOffer) + kExitOffer + kShowOffer + "spied\tSpied\n");
    EXPECT_EQ(g_test_names, (std::vector<std::string>{"testexp_show_current_business_test",
                                                      "testexp_show_tech_supprot_test"}));
    // The mode pointer must arrive as the engine set it: the actions add their name to the context
    // and leave the rest alone.
    EXPECT_EQ(g_test_modes,
              (std::vector<const cli_mode *>{&mode_debug_support, &mode_debug_support}));
}

}  // namespace
