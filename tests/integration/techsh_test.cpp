// techsh as a user meets it: golden transcripts of scripted sessions (the
// same from a script file and from standard input), both collections over
// what a real tech-collector holds, one line ending throughout, -c LINE,
// and the greeting on a terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::count_of;
using tech_cli_test::ProgramOptions;
using tech_cli_test::ProgramResult;
using tech_cli_test::read_file;
using tech_cli_test::run_program;
using tech_cli_test::write_file;

using tech_cli_test::tech_reg_path;
using tech_cli_test::techsh_path;

class TechshTest : public tech_cli_test::TmpdirTest {
  protected:
    void TearDown() override {
        stop_collector();
        TmpdirTest::TearDown();
    }

    void reg(const std::string &kind, const std::string &text) {
        ProgramResult r = run_program({tech_reg_path(), kind, text});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Starts the collector in this test's temporary root and waits for its
    // "ready" line.
    void start_collector() { ASSERT_TRUE(collector_.start()) << collector_.errors(); }

    void stop_collector() {
        if (collector_.pid() > 0) {
            EXPECT_EQ(collector_.stop(), 0) << collector_.errors();
        }
    }

    // Waits (bounded) until the collector's store holds `lines` lines.
    void wait_for_store(std::size_t lines) {
        const std::string store = workdir() + "/.tech_collected.txt";
        for (int i = 0; i < 200 && count_of(read_file(store), "\n") < lines; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_EQ(count_of(read_file(store), "\n"), lines) << read_file(store);
    }

    ProgramResult techsh(const std::string &script) {
        const std::string path = root() + "/session.tsh";
        write_file(path, script);
        return run_program({techsh_path(), path});
    }

    tech_cli_test::CollectorProcess collector_;
};

// The section of a transcript from the line that runs `cmd` up to the next
// prompt.
std::string section(const std::string &out, const std::string &cmd) {
    const std::string start = "techsh(support)# " + cmd + "\n";
    std::size_t b = out.find(start);
    if (b == std::string::npos) {
        return {};
    }
    b += start.size() - 1;  // keep the line feed, so the next prompt is found at a line start
    std::size_t e = std::min(out.find("\ntechsh# ", b), out.find("\ntechsh(support)# ", b));
    return out.substr(b + 1, e == std::string::npos ? std::string::npos : e - b);
}

// The library's banner as the shell shows it: every line end a line feed.
std::string banner(const std::string &cmd) {
    return "\n------------------ " + cmd + " ------------------\n\n";
}

// The banners of a collection in the order they appear.
std::vector<std::string> banners(const std::string &text) {
    std::vector<std::string> out;
    const std::string mark = "\n------------------ ";
    for (std::size_t p = text.find(mark); p != std::string::npos; p = text.find(mark, p + 1)) {
        std::size_t b = p + mark.size();
        std::size_t e = text.find(" ------------------\n", b);
        out.push_back(text.substr(b, e - b));
    }
    return out;
}

// The scripted session and its transcript: golden/session.tsh and
// golden/session.out, the library's version written as @VERSION@.
const tech_cli_test::GoldenSubstitutions kVersion = {{"@VERSION@", TECH_CLI_VERSION_STRING}};

// No collector: the registrations wait in the spools, and the session runs
// the same from a script file and from standard input; nothing after
// "exit" runs. The script's "show" and "show bogus" fail, so it exits 1.
TEST_F(TechshTest, ScriptedSessionMatchesTranscript) {
    reg("cmd", "show ospf neighbors");
    reg("dump", "/var/crash/routed.core");
    reg("dump", "/var/log/ifmgr.log");
    const std::string path = tech_cli_test::tests_source_path("integration/golden/session.tsh");
    ProgramOptions from_stdin;
    from_stdin.stdin_path = path;
    for (const ProgramResult &r :
         {run_program({techsh_path(), path}), run_program({techsh_path()}, from_stdin),
          run_program({techsh_path(), "-"}, from_stdin)}) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        tech_cli_test::expect_golden("integration/golden/session.out", r.out, kVersion);
    }
}

// What the machine's own state decides (the clock, the uptime, memory and
// interface counters) under the banners of those commands, replaced by one
// placeholder line so that a transcript is the same on every machine. An
// error line ("% ...") there is kept, so that it fails the comparison.
std::string mask_machine_output(std::string text) {
    const std::string end_marks[] = {"\n------------------ ", "\n[tech-support: "};
    for (const char *cmd :
         {"show clock", "show uptime", "show memory summary", "show interfaces brief"}) {
        const std::string head = banner(cmd);
        for (std::size_t p = text.find(head); p != std::string::npos; p = text.find(head, p + 1)) {
            const std::size_t body = p + head.size();
            std::size_t end = text.size();
            for (const std::string &mark : end_marks) {
                end = std::min(end, text.find(mark, body));
            }
            if (text.compare(body, 2, "% ") != 0) {
                text.replace(body, end - body, "<depends on the machine>\n");
            }
        }
    }
    return text;
}

// The demo's own script (examples/demo.tsh) after the registrations
// the demo makes: one spooled before the collector starts, five sent to it.
// Its transcript is golden/demo.out, with the machine's figures masked.
TEST_F(TechshTest, DemoScriptMatchesTranscript) {
    reg("cmd", "show memory summary");
    start_collector();
    for (const char *cmd : {"show interfaces brief", "show clock", "show routing table"}) {
        reg("cmd", cmd);
    }
    reg("dump", "/var/crash/routed.core");
    reg("dump", "/var/log/ifmgr.log");
    wait_for_store(6);
    const ProgramResult r =
        run_program({techsh_path(), tech_cli_test::tests_source_path("../examples/demo.tsh")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    tech_cli_test::expect_golden("integration/golden/demo.out", mask_machine_output(r.out),
                                 kVersion);
}

TEST_F(TechshTest, UsageErrors) {
    ProgramResult help = run_program({techsh_path(), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: techsh [-e] [--] [SCRIPT]\n", 0), 0u) << help.out;
    ProgramResult version = run_program({techsh_path(), "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "techsh " TECH_CLI_VERSION_STRING "\n");
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"-c"},
                                               {"-c", "show clock", "extra"},
                                               {"-c", " "},
                                               {"script.tsh", "-c", "show clock"}}) {
        ProgramResult r = run_program([&] {
            std::vector<std::string> argv{techsh_path()};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
        }());
        EXPECT_EQ(r.status, 2) << args.size();
        EXPECT_NE(r.err.find("\nTry 'techsh --help'.\n"), std::string::npos) << r.err;
    }
    ProgramResult bad = run_program({techsh_path(), "--bogus"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    ProgramResult missing = run_program({techsh_path(), root() + "/no-such.tsh"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
}

// Both collections run the shell's own commands and then every command the
// collector holds, in order, each once under its banner; a command the
// shell does not know gets the engine's answer under its banner.
TEST_F(TechshTest, CollectionsRunWhatTheCollectorHolds) {
    reg("cmd", "show memory summary");  // spooled, drained at the collector's start
    start_collector();
    reg("cmd", "show version");  // also one of the shell's own commands
    reg("cmd", "show routing table");
    reg("cmd", "show log match a\\b");  // kept escaped in the store, run as typed
    reg("dump", "/var/crash/routed.core");
    wait_for_store(5);

    ProgramResult r = techsh(
        "debug support\n"
        "show tech-support current-business\n"
        "show tech-support sync\n"
        "show tech-support chained\n"
        "exit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    EXPECT_EQ(section(r.out, "show tech-support current-business"),
              "Collector store: 4 commands, 1 dump file\n"
              "  command    show memory summary\n"
              "  command    show version\n"
              "  command    show routing table\n"
              "  command    show log match a\\b\n"
              "  dump file  /var/crash/routed.core\n"
              "Waiting in the spools: 0 commands, 0 dump files\n");

    const std::vector<std::string> order = {"show version",       "show clock",
                                            "show uptime",        "show memory summary",
                                            "show routing table", "show log match a\\b"};
    for (const char *run : {"show tech-support sync", "show tech-support chained"}) {
        SCOPED_TRACE(run);
        const std::string text = section(r.out, run);
        EXPECT_EQ(banners(text), order) << text;
        EXPECT_NE(text.find(banner("show version") +
                            "techsh, the tech-cli demo management shell\n"
                            "tech-cli library version " TECH_CLI_VERSION_STRING "\n"),
                  std::string::npos);
        EXPECT_NE(text.find(banner("show memory summary") + "MemTotal:"), std::string::npos);
        EXPECT_NE(text.find(banner("show uptime") + "up "), std::string::npos);
        EXPECT_NE(text.find(banner("show routing table") + "% Unknown command.\n"),
                  std::string::npos);
    }
    EXPECT_NE(section(r.out, "show tech-support sync").find("[tech-support: 6 commands collected]"),
              std::string::npos);
    EXPECT_NE(section(r.out, "show tech-support chained").find("[tech-support: chained run ended]"),
              std::string::npos);
}

// Registered texts reach the terminal with their control bytes escaped: a
// registration cannot clear the screen, ring the bell or forge a line of
// the session. Valid UTF-8 is shown as it is.
TEST_F(TechshTest, CurrentBusinessShowsControlBytesEscaped) {
    char dir[512] = {};
    tech_cli_make_tmp_file("/mng/tech_support/.tech_listen", dir, sizeof dir);  // makes it
    write_file(workdir() + "/.tech_collected.txt",
               "cmd show \\x1b[2J\\x07x\n"
               "cmd show\\x09tab caf\xc3\xa9\n"
               "dump /a\\nb\\r.core\n"
               "dump /c1\xc2\x9b"
               "8m\x9b"
               "31m.core\n"
               "cmd bad escape \\q\n");  // no line the collector writes: counted only
    ProgramResult r = techsh("debug support\nshow tech-support current-business\nexit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(section(r.out, "show tech-support current-business"),
              "Collector store: 2 commands, 2 dump files\n"
              "  command    show \\x1b[2J\\x07x\n"
              "  command    show\\ttab caf\xc3\xa9\n"
              "  dump file  /a\\nb\\r.core\n"
              "  dump file  /c1\\xc2\\x9b8m\\x9b31m.core\n"
              "  1 line not understood, left out\n"
              "Waiting in the spools: 0 commands, 0 dump files\n");
}

// Every line of a session ends in a line feed alone, whatever printed it:
// the shell, the engine's error lines, the library's banners.
TEST_F(TechshTest, OneLineEndingThroughout) {
    reg("cmd", "show routing table");
    start_collector();
    wait_for_store(1);
    ProgramResult r = techsh(
        "show bogus\n"
        "help\n"
        "debug support\n"
        "show tech-support sync\n"
        "show tech-support chained\n"
        "help\n"
        "end\n"
        "exit\n");
    ASSERT_EQ(r.status, 1) << r.err;  // "show bogus" failed
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out, banner("show routing table") + "% Unknown command.\n"), 2u) << r.out;
    EXPECT_EQ(count_of(r.out, "Type a command and press Enter."), 2u) << r.out;
}

// -c LINE: "enable" first (no output of its own), then LINE in a fresh
// session; the status says whether LINE ran.
TEST_F(TechshTest, DashCRunsOneLine) {
    struct Case {
        const char *line;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"show version", 0,
         "techsh, the tech-cli demo management shell\n"
         "tech-cli library version " TECH_CLI_VERSION_STRING "\n"},
        {"  show   version  ", 0,
         "techsh, the tech-cli demo management shell\n"
         "tech-cli library version " TECH_CLI_VERSION_STRING "\n"},
        {"show bogus", 1, "% Unknown command.\n"},
        {"show", 1, "% Incomplete command.\n"},
        {"enable", 0, ""},
        // A fresh session starts in exec: the support mode's commands are
        // not there.
        {"show tech-support current-business", 1, "% Unknown command.\n"},
        {"debug support", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ProgramResult r = run_program({techsh_path(), "-c", c.line});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    ProgramResult clock = run_program({techsh_path(), "-c", "show clock"});
    EXPECT_EQ(clock.status, 0);
    EXPECT_EQ(count_of(clock.out, "\n"), 1u) << clock.out;
    // The offers, as "?" shows them in a session.
    ProgramResult offers = run_program({techsh_path(), "-c", "show ?"});
    EXPECT_EQ(offers.status, 0);
    EXPECT_NE(offers.out.find("  clock                Date and time of the system clock\n"),
              std::string::npos)
        << offers.out;
}

// On a terminal the shell greets once with one line, then prompts; from a
// script or a pipe there is no greeting (the transcripts above).
TEST_F(TechshTest, GreetsOnATerminalOnly) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);
        const std::string path = techsh_path();
        execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    const std::string input = "help\nexit\n";
    ASSERT_EQ(write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 1000) < 0) {
            break;
        }
        char buf[1024];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) {
            break;  // EIO once the shell has gone
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    EXPECT_EQ(tech_cli_test::wait_child(pid, 20000), 0);
    // The terminal turns each line feed into CR LF.
    const std::string greeting = "techsh " TECH_CLI_VERSION_STRING
                                 ", the tech-cli demo shell: type ? for help, exit to "
                                 "leave\r\n";
    EXPECT_EQ(out.find(greeting), out.find("techsh "));  // the first thing shown
    EXPECT_EQ(count_of(out, "type ? for help"), 1u) << out;
    EXPECT_NE(out.find("techsh# "), std::string::npos) << out;
    EXPECT_NE(out.find("Type a command and press Enter."), std::string::npos) << out;
}

}  // namespace
