// `make demo` as a newcomer runs it: examples/demo.sh against this
// build, checked for the steps it must show and for what it leaves behind.
#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>

#include "test_support.h"

namespace {

using tech_cli_test::count_of;
using tech_cli_test::ProgramResult;
using tech_cli_test::run_program;

class DemoTest : public tech_cli_test::TmpdirTest {};

// techsh ends every line with a line feed alone, the library's banner too.
std::string banner(const std::string &cmd) {
    return "\n------------------ " + cmd + " ------------------\n\n";
}

// Text between two markers of the output, or "" when either is missing.
std::string between(const std::string &out, const std::string &from, const std::string &to) {
    std::size_t b = out.find(from);
    std::size_t e = b == std::string::npos ? b : out.find(to, b);
    return e == std::string::npos ? std::string() : out.substr(b, e - b);
}

TEST_F(DemoTest, RunsEndToEndAndLeavesNothingBehind) {
    const std::string script = std::string(TECH_CLI_SOURCE_DIR) + "/examples/demo.sh";
    ProgramResult r = run_program({"bash", script, tech_cli_test::binary_dir()});
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string &out = r.out;

    // The spool before the collector runs, and its drain at the start.
    EXPECT_NE(between(out, "=== Step 1:", "=== Step 2:")
                  .find("  .tech_cmd.txt:\n    show memory summary\n"),
              std::string::npos)
        << out;
    EXPECT_NE(between(out, "=== Step 2:", "=== Step 3:")
                  .find("  its store, .tech_collected.txt:\n"
                        "    cmd show memory summary\n"
                        "  the spool, .tech_cmd.txt:\n"
                        "    (empty)\n"),
              std::string::npos)
        << out;

    // The session: help, the mode change with its prompt, current business.
    const std::string session = between(out, "=== Step 4:", "=== Step 5:");
    EXPECT_NE(session.find("techsh# ?\n  enable "), std::string::npos) << session;
    EXPECT_NE(session.find("techsh# debug support\ntechsh(support)# "), std::string::npos);
    EXPECT_NE(session.find("techsh(support)# show tech-support ?\n"
                           "  current-business     Current business command\n"),
              std::string::npos);
    EXPECT_NE(session.find("techsh(support)# show tech-support current-business\n"
                           "Collector store: 4 commands, 2 dump files\n"),
              std::string::npos);

    // Both collections: every banner once per run, the daemon's "show clock"
    // merged with the shell's own, the unknown daemon command answered.
    for (const char *cmd : {"show version", "show clock", "show uptime", "show memory summary",
                            "show interfaces brief", "show routing table"}) {
        EXPECT_EQ(count_of(session, banner(cmd)), 2u) << cmd;
    }
    EXPECT_EQ(count_of(session, banner("show routing table") + "% Unknown command.\n"), 2u);
    EXPECT_EQ(count_of(session, banner("show memory summary") + "MemTotal:"), 2u);
    EXPECT_NE(session.find("[tech-support: 6 commands collected]"), std::string::npos);
    EXPECT_NE(session.find("[tech-support: chained run ended]"), std::string::npos);
    EXPECT_NE(session.find("techsh(support)# end\ntechsh# exit\n"), std::string::npos);

    // Stopped by its pid, and the private temporary root is gone.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("collector \\(pid ([0-9]+)\\) stopped\n")))
        << out;
    const pid_t pid = static_cast<pid_t>(std::stol(m[1]));
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(out.substr(out.size() - std::string("demo finished\n").size()), "demo finished\n");

    DIR *dir = opendir(root().c_str());
    ASSERT_NE(dir, nullptr);
    for (dirent *e = readdir(dir); e != nullptr; e = readdir(dir)) {
        EXPECT_NE(std::string(e->d_name).rfind("techsh-demo.", 0), 0u) << e->d_name;
    }
    closedir(dir);
}

TEST_F(DemoTest, RefusesABuildWithoutThePrograms) {
    const std::string script = std::string(TECH_CLI_SOURCE_DIR) + "/examples/demo.sh";
    ProgramResult r = run_program({"bash", script, root()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is missing; build first"), std::string::npos) << r.err;
    ProgramResult usage = run_program({"bash", script});
    EXPECT_EQ(usage.status, 2);
}

}  // namespace
