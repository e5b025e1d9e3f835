// tech-reg as a shell script runs it: exit codes with and without a
// collector, the one-line refusal and its reason, help, version, options
// and usage errors.
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "lock_holder.h"
#include "reg_support.h"
#include "sender.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using namespace reg_test::names;

class TechRegTest : public tech_cli_test::TmpdirTest {
  protected:
    tech_cli_test::ProgramResult run(const std::vector<std::string> &args) {
        std::vector<std::string> argv{tech_cli_test::tech_reg_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return tech_cli_test::run_program(argv);
    }
    // The same with another temporary root.
    tech_cli_test::ProgramResult run_in(const std::string &tmpdir,
                                        const std::vector<std::string> &args) {
        std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + tmpdir,
                                      tech_cli_test::tech_reg_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return tech_cli_test::run_program(argv);
    }
};

TEST_F(TechRegTest, HelpAndUsageErrors) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: tech-reg [-v] [-t NAME] [--] cmd COMMAND\n", 0), 0u)
        << help.out;
    EXPECT_EQ(help.err, "");
    const std::vector<std::vector<std::string>> usage_errors = {
        {}, {"cmd"}, {"cmd", "show clock", "extra"}, {"command", "show clock"}, {"--bogus"},
    };
    for (const auto &args : usage_errors) {
        SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
        const auto r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("\nTry 'tech-reg --help'.\n"), std::string::npos) << r.err;
    }
    EXPECT_EQ(log_text(), "");  // nothing was registered
}

TEST_F(TechRegTest, UnknownOptionIsNamedBeforeTheUsage) {
    for (const std::string opt : {"--bogus", "-x", "--help=yes", "--versions"}) {
        SCOPED_TRACE(opt);
        const auto r = run({opt, "cmd", "show clock"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "tech-reg: unknown option '" + opt + "'\nTry 'tech-reg --help'.\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(tech_cli_test::exists(path(tech_cli::kCmdSpoolName)));
}

// tech-reg and the collector print "<program> <version>" and exit 0.
TEST_F(TechRegTest, VersionPrintsTheProjectVersion) {
    const std::pair<std::string, std::string> programs[] = {
        {tech_cli_test::tech_reg_path(), "tech-reg"},
        {tech_cli_test::collector_path(), "tech-collector"}};
    for (const auto &[path, name] : programs) {
        SCOPED_TRACE(name);
        const auto r = tech_cli_test::run_program({path, "--version"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, name + " " + TECH_CLI_VERSION_STRING + "\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(
        tech_cli_test::exists(path(tech_cli::kListenName)));  // the collector did not start
}

// After cmd or dump the next argument is the text, whatever it looks like;
// "--" before the kind ends the options.
TEST_F(TechRegTest, TheArgumentAfterTheKindIsAlwaysTheText) {
    EXPECT_EQ(run({"cmd", "--help"}).status, 0);
    EXPECT_EQ(run({"cmd", "--version"}).status, 0);
    EXPECT_EQ(run({"--", "cmd", "-h"}).status, 0);
    EXPECT_EQ(run({"dump", "--bogus"}).status, 0);
    EXPECT_EQ(run({"--", "dump", "--"}).status, 0);
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)), "--help\n--version\n-h\n");
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kDumpSpoolName)), "--bogus\n--\n");
    // "--" ends the options only once: a second one is the kind.
    EXPECT_EQ(run({"--", "--", "cmd", "x y"}).status, 2);
}

// A refused registration says why in one line, from what tech-reg can see.
TEST_F(TechRegTest, RefusalSaysWhy) {
    const std::string file = root() + "/plain-file";
    tech_cli_test::write_file(file, "");
    const std::string mng_file = root() + "/mng-file";
    ASSERT_EQ(mkdir(mng_file.c_str(), 0777), 0);
    tech_cli_test::write_file(mng_file + "/mng", "");
    struct Case {
        const char *what;
        std::string tmpdir;  // empty: the test's own
        std::vector<std::string> args;
        std::string reason;
    };
    const Case cases[] = {
        {"command too short", "", {"cmd", "x"}, "it is 1 characters long; 2 to 512 are accepted"},
        {"command too long",
         "",
         {"cmd", std::string(513, 'c')},
         "it is 513 characters long; 2 to 512 are accepted"},
        {"dump path too long",
         "",
         {"dump", std::string(61, 'p')},
         "it is 61 characters long; 1 to 60 are accepted"},
        {"SOH in a command",
         "",
         {"cmd",
          "show\x01"
          "clock"},
         "the control byte 0x01 at offset 4"},
        {"line feed inside a command",
         "",
         {"cmd", "show\nclock"},
         "the control byte 0x0a at offset 4"},
        {"CR before the end", "", {"cmd", "show\r clock\n"}, "the control byte 0x0d at offset 4"},
        {"DEL in a dump path", "", {"dump", "/var/x\x7f"}, "the control byte 0x7f at offset 6"},
        {"line feed ending a dump path",
         "",
         {"dump", "/var/x.core\n"},
         "the control byte 0x0a at offset 11"},
        {"temporary root is a file",
         file,
         {"cmd", "show clock"},
         "the working directory " + file + "/mng/tech_support cannot be created: " + file +
             " is not a directory"},
        {"mng is a file",
         mng_file,
         {"dump", "/var/x.core"},
         "cannot be created: " + mng_file + "/mng is not a directory"},
        {"temporary root missing",
         root() + "/no/such",
         {"cmd", "show clock"},
         "the working directory " + root() +
             "/no/such/mng/tech_support is missing and could not be created (" + root() +
             "/no/such: No such file or directory)"},
        {"temporary root too long",
         "/" + std::string(480, 'r'),
         {"cmd", "show clock"},
         "the temporary root (TMPDIR) is 481 characters long; at most 476 fit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = c.tmpdir.empty() ? run(c.args) : run_in(c.tmpdir, c.args);
        EXPECT_EQ(r.status, 1);
        const std::string kind = c.args[0] == "cmd" ? "command" : "dump file";
        EXPECT_EQ(r.err.rfind("tech-reg: " + kind + " not registered: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    }
    EXPECT_FALSE(tech_cli_test::exists(path(tech_cli::kCmdSpoolName)));
    EXPECT_FALSE(tech_cli_test::exists(path(tech_cli::kDumpSpoolName)));
}

// A working directory that the registering user cannot write is named as
// such (root writes everywhere, so the registration runs as nobody).
TEST_F(TechRegTest, RefusalNamesAnUnwritableWorkingDirectory) {
    if (access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    }
    const std::string tmp = root() + "/locked";
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp + "/mng").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp + "/mng/tech_support").c_str(), 0755), 0);
    ASSERT_EQ(chmod(root().c_str(), 0755), 0);  // nobody must reach it
    const auto r = tech_cli_test::run_program(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
         "TMPDIR=" + tmp, tech_cli_test::tech_reg_path(), "cmd", "show clock"});
    if (r.status == 127 || r.err.find("setpriv:") != std::string::npos) {
        GTEST_SKIP() << "cannot drop privileges here: " << r.err;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tech-reg: command not registered: the working directory " + tmp +
                         "/mng/tech_support cannot be written (Permission denied)\n");
}

TEST_F(TechRegTest, FinalLineEndAndTabsAreNotControlBytes) {
    EXPECT_EQ(run({"cmd", "show\tclock\n"}).status, 0);
    EXPECT_EQ(run({"cmd", "show version\r\n"}).status, 0);
    EXPECT_EQ(run({"cmd", "show uptime\r"}).status, 0);  // a lone final CR becomes the LF
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)),
              "show\tclock\nshow version\nshow uptime\n");
}

// A record holds 508 bytes of text: a command of 507 characters and its
// line feed reach the collector, one of 508 is refused with the limit.
TEST_F(TechRegTest, CommandTooLongForTheCollectorSaysTheLimit) {
    tech_cli_test::CollectorProcess collector;
    ASSERT_TRUE(collector.start({}));
    const std::string fits(507, 'a');
    EXPECT_EQ(run({"cmd", fits}).status, 0);
    const auto r = run({"cmd", std::string(508, 'b')});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "tech-reg: command not registered: it is 508 characters long; the collector "
              "takes at most 507 before the final line feed\n");
    EXPECT_TRUE(tech_cli_test::wait_until([&] {
        return tech_cli_test::read_file(path(tech_cli::kStoreName)) ==
               tech_cli_test::own_line("cmd " + fits);
    })) << tech_cli_test::read_file(path(tech_cli::kStoreName));
    EXPECT_EQ(collector.stop(), 0);
}

TEST_F(TechRegTest, WithoutACollectorRegistrationsAreSpooled) {
    EXPECT_EQ(run({"cmd", "show clock"}).status, 0);
    EXPECT_EQ(run({"dump", "/var/log/x.core"}).status, 0);
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)), "show clock\n");
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kDumpSpoolName)), "/var/log/x.core\n");
}

TEST_F(TechRegTest, WithACollectorRegistrationsReachItsStore) {
    tech_cli_test::CollectorProcess collector;
    ASSERT_TRUE(collector.start({}));
    EXPECT_EQ(run({"cmd", "show clock"}).status, 0);
    EXPECT_EQ(run({"dump", "/var/log/x.core"}).status, 0);
    EXPECT_TRUE(tech_cli_test::wait_until([&] {
        return tech_cli_test::read_file(path(tech_cli::kStoreName)) ==
               tech_cli_test::own_line("cmd show clock") +
                   tech_cli_test::own_line("dump /var/log/x.core");
    })) << tech_cli_test::read_file(path(tech_cli::kStoreName));
    EXPECT_EQ(collector.stop(), 0);
    EXPECT_FALSE(tech_cli_test::exists(path(tech_cli::kCmdSpoolName)));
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
        tech_cli_test::LockHolder holder;
        if (c.hold_cmd_lock) {
            ASSERT_TRUE(holder.hold(false));
        }
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 1);
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
        EXPECT_EQ(r.err.rfind("tech-reg: ", 0), 0u) << r.err;
    }
    // What tech-reg cannot tell itself, it points to in the debug log.
    tech_cli_test::LockHolder holder;
    ASSERT_TRUE(holder.hold(false));
    const auto r = run({"cmd", "show clock"});
    EXPECT_EQ(r.err,
              "tech-reg: command not registered: show clock (the reason is in the tech-cli "
              "debug log " +
                  workdir() + "/.tech_cli_dbg.txt)\n");
    EXPECT_FALSE(tech_cli_test::exists(path(tech_cli::kCmdSpoolName)));
}

}  // namespace
