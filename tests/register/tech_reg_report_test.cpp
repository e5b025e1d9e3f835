// tech-reg -v says where a registration went (sent to a real collector, or
// spooled while none listens), and -t names the process in the library's
// debug-log records of the run.
#include <regex>
#include <string>
#include <vector>

#include "collector.h"
#include "runtime/working_names.h"
#include "sender.h"
#include "test_support.h"

namespace {

using tech_cli_test::ProgramResult;

class TechRegReportTest : public tech_cli_test::TmpdirTest {
  protected:
    void TearDown() override {
        if (collector_.pid() > 0) {
            EXPECT_EQ(collector_.stop(), 0) << collector_.errors();
        }
        TmpdirTest::TearDown();
    }

    ProgramResult reg(const std::vector<std::string> &args) {
        std::vector<std::string> argv{tech_cli_test::tech_reg_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return tech_cli_test::run_program(argv);
    }

    // The debug log's records, each process id written as "PID".
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        for (const std::string &m : log_messages()) {
            out.push_back(std::regex_replace(m, std::regex(R"(\(\d+: )"), "(PID: "));
        }
        return out;
    }

    std::string listen() const { return path(tech_cli::kListenName); }

    tech_cli_test::CollectorProcess collector_;
};

TEST_F(TechRegReportTest, VerboseSaysSpooledWithoutACollector) {
    const ProgramResult cmd = reg({"-v", "cmd", "show clock"});
    EXPECT_EQ(cmd.status, 0);
    EXPECT_EQ(cmd.out, "");
    EXPECT_EQ(cmd.err, "tech-reg: command spooled: no collector at " + listen() + " (kept in " +
                           path(tech_cli::kCmdSpoolName) + ")\n");
    const ProgramResult dump = reg({"--verbose", "dump", "/var/log/x.log"});
    EXPECT_EQ(dump.status, 0);
    EXPECT_EQ(dump.err, "tech-reg: dump file spooled: no collector at " + listen() + " (kept in " +
                            path(tech_cli::kDumpSpoolName) + ")\n");
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)), "show clock\n");
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kDumpSpoolName)), "/var/log/x.log\n");
    // Quiet without -v; a refusal says only why, under -v too.
    EXPECT_EQ(reg({"cmd", "show uptime"}).err, "");
    const ProgramResult refused = reg({"-v", "cmd", "x"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "tech-reg: command not registered: it is 1 characters long; 2 to 512 are "
              "accepted\n");
}

TEST_F(TechRegReportTest, VerboseSaysSentToARunningCollector) {
    ASSERT_TRUE(collector_.start()) << collector_.errors();
    const ProgramResult r = reg({"-v", "cmd", "show clock"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "tech-reg: command sent to the collector at " + listen() + "\n");
    const ProgramResult d = reg({"-vt", "backupd", "dump", "/var/log/x.log"});
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.err, "tech-reg: dump file sent to the collector at " + listen() + "\n");
    const std::string store = path(tech_cli::kStoreName);
    EXPECT_TRUE(tech_cli_test::wait_until([&] {
        return tech_cli_test::read_file(store) ==
               tech_cli_test::own_line("cmd show clock") +
                   tech_cli_test::own_line("dump /var/log/x.log");
    })) << tech_cli_test::read_file(store);
    EXPECT_FALSE(tech_cli_test::exists(path(tech_cli::kCmdSpoolName)));
    // A collector that stopped leaves its socket name free: spooled again.
    ASSERT_EQ(collector_.stop(), 0) << collector_.errors();
    EXPECT_EQ(reg({"-v", "cmd", "show uptime"}).err, "tech-reg: command spooled: no collector at " +
                                                         listen() + " (kept in " +
                                                         path(tech_cli::kCmdSpoolName) + ")\n");
}

// The tag is the process name of every record the run writes: the
// library's start-up record, which also says that no CLI engine is here,
// and the registration's own record, sent or spooled.
TEST_F(TechRegReportTest, TagNamesTheProcessInTheDebugLog) {
    const std::string longest(32, 'd');
    ASSERT_EQ(reg({"-t", "backupd", "cmd", "show clock"}).status, 0);
    ASSERT_EQ(reg({"--tag=" + longest, "dump", "/var/log/x.log"}).status, 0);
    ASSERT_EQ(reg({"cmd", "show uptime"}).status, 0);  // no tag: the name stays empty
    ASSERT_TRUE(collector_.start()) << collector_.errors();
    ASSERT_EQ(reg({"--tag", "ifmgr (v2)", "cmd", "show version"}).status, 0);
    const std::string engine = "tech-cli-lib: host CLI engine lacks cli_add_mode.\r\n";
    const std::string spooled = " tech connect socket fail, err: No such file or directory.\r\n";
    const std::vector<std::string> expected = {
        "tech-cli-lib(PID: backupd): tech lib inited.\r\n",
        engine,
        "tech-cli-lib(PID: backupd): (tech_reg_diagnostic_cmd)" + spooled,
        "tech-cli-lib(PID: " + longest + "): tech lib inited.\r\n",
        engine,
        "tech-cli-lib(PID: " + longest + "): (tech_reg_dump_file)" + spooled,
        "tech-cli-lib(PID: ): (tech_reg_diagnostic_cmd)" + spooled,
        "tech-cli-lib(PID: ifmgr (v2)): tech lib inited.\r\n",
        engine,
        "tech-cli-lib(PID: ifmgr (v2)): (tech_reg_diagnostic_cmd) tech regcmd show version\n.\r\n",
    };
    EXPECT_EQ(records(), expected);
}

}  // namespace
