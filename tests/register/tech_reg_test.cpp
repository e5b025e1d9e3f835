// tech-reg as a shell script runs it: exit codes with and without a
// collector, the one-line refusal, help and usage errors.
#include <string>
#include <vector>

#include "reg_support.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using namespace reg_test::names;

class TechRegTest : public tech_cli_test::TmpdirTest {
  protected:
    reg_test::ProgramResult run(const std::vector<std::string> &args) {
        std::vector<std::string> argv{reg_test::tech_reg_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return reg_test::run_program(argv);
    }
};

TEST_F(TechRegTest, HelpAndUsageErrors) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: tech-reg cmd COMMAND\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    const std::vector<std::vector<std::string>> usage_errors = {
        {}, {"cmd"}, {"cmd", "show clock", "extra"}, {"command", "show clock"}, {"--bogus"},
    };
    for (const auto &args : usage_errors) {
        SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
        const auto r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: tech-reg"), std::string::npos);
    }
    EXPECT_EQ(log_text(), "");  // nothing was registered
}

TEST_F(TechRegTest, WithoutACollectorRegistrationsAreSpooled) {
    EXPECT_EQ(run({"cmd", "show clock"}).status, 0);
    EXPECT_EQ(run({"dump", "/var/log/x.core"}).status, 0);
    EXPECT_EQ(tech_cli_test::read_file(path(kCmdSpool)), "show clock\n");
    EXPECT_EQ(tech_cli_test::read_file(path(kDumpSpool)), "/var/log/x.core\n");
}

TEST_F(TechRegTest, WithACollectorRegistrationsReachItsStore) {
    reg_test::Collector collector;
    ASSERT_TRUE(collector.start({}, root() + "/collector.err"));
    EXPECT_EQ(run({"cmd", "show clock"}).status, 0);
    EXPECT_EQ(run({"dump", "/var/log/x.core"}).status, 0);
    EXPECT_TRUE(reg_test::wait_for([&] {
        return tech_cli_test::read_file(path(kStore)) == "cmd show clock\ndump /var/log/x.core\n";
    })) << tech_cli_test::read_file(path(kStore));
    EXPECT_EQ(collector.stop(), 0);
    EXPECT_FALSE(tech_cli_test::exists(path(kCmdSpool)));
}

TEST_F(TechRegTest, NotRegisteredExitsOneWithOneLine) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool hold_cmd_lock;
    };
    const Case cases[] = {
        {"command too short", {"cmd", "x"}, false},
        {"dump path too long", {"dump", std::string(61, 'p')}, false},
        {"spool lock held, no collector", {"cmd", "show clock"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reg_test::LockHolder holder;
        if (c.hold_cmd_lock) {
            ASSERT_TRUE(holder.hold(false));
        }
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 1);
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
        EXPECT_EQ(r.err.rfind("tech-reg: ", 0), 0u) << r.err;
    }
    EXPECT_FALSE(tech_cli_test::exists(path(kCmdSpool)));
}

}  // namespace
