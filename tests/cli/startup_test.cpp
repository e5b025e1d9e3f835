// Start-up: the process name, the one-time registration with the engine,
// and the records of both. tech_client_init registers only once per
// process, so every scenario runs in a forked child of its own; the child's
// failures are printed there and reported through its exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/tree.h"
#include "hostsim.h"
#include "runtime/process_identity.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::TmpdirTest;

// Forty characters, eight more than the 32 that are stored, so the kept name is the first 32 and
// ends in "012345".
const std::string kName40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
// Exactly 32 characters, the longest name kept whole. It differs from the first 32 of kName40 at
// every position, so any remains of an earlier name would show after the rename.
const std::string kName32 = "ZYXWVUTSRQPONMLKJIHGFEDCBA987654";

// Asks for the pid at each call, because the expected records must hold the child's pid; a value
// taken before the fork would be the parent's.
std::string pid_text() {
    return std::to_string(getpid());
}

std::string inited(const std::string &name) {
    return "tech-cli-lib(" + pid_text() + ": " + name + "): tech lib inited.\r\n";
}

// The prefix here has an underscore ("tech-cli_lib") where the first-call record has a hyphen; the
// records are compared byte for byte, so the two must not be unified.
std::string reinited(const std::string &name) {
    return "tech-cli_lib(" + pid_text() + ": " + name + "): tech lib has been inited.\r\n";
}

class StartupTest : public TmpdirTest {
  protected:
    template <class Scenario>
    void in_child(Scenario scenario) {
        // Text still buffered at the fork would be copied into the child and printed a second time
        // by the child's own flush.
        std::fflush(stdout);
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            scenario();
            std::fflush(stdout);
            // _exit skips the destructors and exit handlers inherited from the parent, so the
            // child never runs the fixture's clean-up. It flushes no streams either, hence the
            // explicit flush before it.
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        EXPECT_EQ(tech_cli_test::wait_child(pid), 0)
            << "the scenario failed in the child (see its output above)";
    }
};

struct Reg {
    hs_reg_op op;
    int num;
    const void *node;
    // Held as a string so that the defaulted comparison looks at the text, while node is compared
    // by address.
    std::string desc;
    bool operator==(const Reg &) const = default;
};

// Keeps the recorder's index order, so comparing the result with a list checks the sequence of
// registrations as well as their content.
std::vector<Reg> registrations() {
    std::vector<Reg> out;
    for (size_t i = 0; i < hs_reg_count(); ++i) {
        hs_reg_rec r;
        EXPECT_EQ(hs_reg_get(i, &r), 0);
        out.push_back({r.op, r.num, r.node, r.desc});
    }
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Reg's namespace for a
// mismatch to print readable fields.
void PrintTo(const Reg &r, std::ostream *os) {
    *os << "{" << r.op << ", " << r.num << ", " << r.node << ", \"" << r.desc << "\"}";
}

TEST_F(StartupTest, FirstCallRegistersTheTreeLaterCallsOnlyRename) {
    in_child([&] {
        // Before any start-up the name is empty in records and accessor.
        EXPECT_STREQ(tech_cli::client_name(), "");
        // Makes the library write a record before any start-up; the expected log below shows it
        // with nothing after the pid.
        tech_reg_status_func(nullptr);

        EXPECT_EQ(tech_client_init(kName40.c_str()), 0);
        EXPECT_EQ(tech_cli::client_name(), kName40.substr(0, 32));
        // The mode comes first, then the append points, then the commands hung at them: 520 and
        // 521 each appear once as a point and once as a command, while 522 gets no command here.
        const std::vector<Reg> six = {
            {HS_REG_MODE, 0, &mode_debug_support, "debug_support"},
            {HS_REG_APPEND, 520, &Tdebug_support_extend_here, "cfg debug support cmd append"},
            {HS_REG_APPEND, 521, &Tdebug_support_show_command_extend_here,
             "cfg debug support show cmd append"},
            {HS_REG_APPEND, 522, &Tshow_tech_support_extend_here,
             "cfg show tech-support cmd append"},
            {HS_REG_COMMAND, 520, &tech_cli::Tdebug_support_show, "debug support show cmds"},
            {HS_REG_COMMAND, 521, &Tshow_tech_supprot_test, "show tech-support cmds"},
        };
        EXPECT_EQ(registrations(), six);

        // A second call renames, logs with the new name, registers nothing.
        EXPECT_EQ(tech_client_init(kName32.c_str()), -1);
        EXPECT_EQ(tech_cli::client_name(), kName32);
        // A null name on a later call clears the stored one, yet the result is still -1.
        EXPECT_EQ(tech_client_init(nullptr), -1);
        EXPECT_STREQ(tech_cli::client_name(), "");
        EXPECT_EQ(registrations(), six);

        EXPECT_EQ(log_messages(),
                  (std::vector<std::string>{
                      "tech-cli-lib(" + pid_text() + ": ): tech reg status func (nil).\r\n",
                      inited(kName40.substr(0, 32)), reinited(kName32), reinited("")}));

        // The registered tree is live: the mode walks.
        hs_session *s = hs_session_new(nullptr);
        EXPECT_EQ(hs_session_set_mode(s, "debug_support"), 0);
        EXPECT_EQ(hs_session_line(s, "exit"), 0);
        EXPECT_STREQ(hs_session_mode(s), "exec");
        hs_session_free(s);
    });
}

TEST_F(StartupTest, NamesOnTheFirstCall) {
    const struct {
        const char *given;
        std::string stored;
    } cases[] = {
        {kName40.c_str(), kName40.substr(0, 32)},
        {kName32.c_str(), kName32},
        {"x", "x"},
        {"", ""},
        {nullptr, ""},  // a null name counts as empty; start-up proceeds
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given ? c.given : "(null)");
        // The log outlives each child, and every case expects exactly one record, so what the
        // previous case wrote has to go first.
        clear_log();
        in_child([&] {
            EXPECT_EQ(tech_client_init(c.given), 0);
            EXPECT_EQ(tech_cli::client_name(), c.stored);
            EXPECT_EQ(log_messages(), std::vector<std::string>{inited(c.stored)});
            EXPECT_EQ(hs_reg_count(), 6u);
        });
    }
}

}  // namespace
