// What identifies the device and the moment, in the manifest and at the
// top of the page: read from the system as the test reads it itself, and
// the device's own "show version", asked of the runner before the
// commands and harmless whatever the runner does with it.
#include <signal.h>
#include <sys/utsname.h>
#include <tech_cli_version.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "bundle_fixture.h"

namespace bundle_test {
namespace {

// Runs the bundle program on the real system and with small runner scripts, then compares the
// manifest and the page with what the test reads itself from system calls and /proc. The program
// writes into out_ and the tests pick the result up there with find_bundle(), so a test that runs
// it repeatedly must call fresh_output() before each run or an older bundle could be found. Runner
// scripts and the notes they leave (questions asked, process ids) lie in root(), which outlives a
// single run, so those notes have to be reset between cases.
class IdentityTest : public BundleTest {
  protected:
    std::string at(const std::string &name) const { return root() + "/" + name; }

    // The arguments go to the program as given, with no defaults added, so the caller has to pass
    // --cli and --output-dir. The time limit is cut to whole seconds: a slow_factor() of 1.5 gives
    // 90.
    ProgramResult run_with_env(const std::vector<std::string> &extra,
                               const std::vector<std::pair<std::string, std::string>> &env) const {
        std::vector<std::string> argv = {TECH_BUNDLE_PATH};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ProgramOptions opt;
        opt.env = env;
        opt.timeout_s = static_cast<int>(60 * slow_factor());
        return run_program(argv, opt);
    }
    // Returns void because the ASSERT macros need it. A failed ASSERT here leaves this helper,
    // while the calling test goes on.
    void fresh_output() const {
        ASSERT_EQ(run_tool({"rm", "-rf", out_}).status, 0);
        mkdir(out_.c_str(), 0755);
    }
};

// /proc/uptime holds two numbers, and strtod stops at the space between them: "350.25 1200.10"
// gives 350.25, the seconds since boot.
double read_uptime() {
    return std::strtod(tech_cli_test::read_file("/proc/uptime").c_str(), nullptr);
}

// The manifest's account of the device's answer (null when there is none).
json show_version(const Bundle &b) {
    // EXPECT rather than ASSERT, since the function returns a value. When the path is absent,
    // value() hands back a null json, so the callers' comparisons fail with a message instead of
    // throwing.
    EXPECT_TRUE(b.manifest.contains("identity")) << b.manifest.dump();
    return b.manifest.value("/identity/show_version"_json_pointer, json());
}

// "2026-12-25T13:19:33" for unix_s seen east_s seconds east of UTC.
std::string local_text(int64_t unix_s, long east_s) {
    // Shifting the time and formatting it as UTC gives the local wall clock without touching the
    // test's own TZ: unix_s 0 with east_s 10800 becomes 1970-01-01T03:00:00. The text is 19
    // characters, well within buf.
    const time_t t = static_cast<time_t>(unix_s + east_s);
    tm parts{};
    gmtime_r(&t, &parts);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &parts);
    return buf;
}

// Repeats one run under several TZ values. The system's facts are read once, as they don't change
// between runs; the clock and the uptime are read on both sides of each run, because the program
// takes its own reading somewhere in between.
TEST_F(IdentityTest, DeviceAndMomentMatchTheSystem) {
    struct Case {
        const char *tz;
        const char *zone;
        long east_s;
        const char *offset;
        const char *zone_id;  // null: a rule, not a zone's name
    };
    // The sign in a POSIX TZ rule is the reverse of the usual one: XYZ-3 lies 3 hours east of UTC,
    // hence +03:00, and ABC+4:30 lies 16200 seconds west, hence -04:30. Both work without a zone
    // database.
    std::vector<Case> cases = {
        {"XYZ-3", "XYZ", 3 * 3600, "+03:00", nullptr},
        {"ABC+4:30", "ABC", -(4 * 3600 + 1800), "-04:30", nullptr},
    };
    // A named zone needs the zone files, which a small system may lack, so this case joins only
    // where the file exists. Etc names use the reversed sign too: GMT-2 is two hours east.
    if (tech_cli_test::exists("/usr/share/zoneinfo/Etc/GMT-2")) {
        cases.push_back({"Etc/GMT-2", "+02", 2 * 3600, "+02:00", "Etc/GMT-2"});
    }
    // The kernel ends the id with a line feed, which is cut off here. An empty read gives npos +
    // 1, that is 0, so erase() is still valid and the size check reports it; 36 is 32 hex digits
    // and four dashes.
    std::string boot_id = tech_cli_test::read_file("/proc/sys/kernel/random/boot_id");
    boot_id.erase(boot_id.find_last_not_of('\n') + 1);
    ASSERT_EQ(boot_id.size(), 36u);
    // The zeroed buffer and the size less one keep the name terminated even if it fills the space.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    const ProgramResult version = run_bundle({"--version"});
    ASSERT_EQ(version.out, std::string("tech-bundle ") + TECH_CLI_VERSION_STRING +
                               " (libtech_cli " + TECH_CLI_VERSION_STRING + ")\n");

    for (const Case &c : cases) {
        SCOPED_TRACE(c.tz);
        fresh_output();
        // The readings before and after must enclose the run, as they become the bounds for the
        // manifest's uptime and clock below.
        const double up_before = read_uptime();
        const int64_t before = time(nullptr);
        const ProgramResult r = run_with_env({"--cli", runner_, "--output-dir", out_,
                                              "--no-registrations", "--command", "show clock"},
                                             {{"TZ", c.tz}});
        const int64_t after = time(nullptr);
        const double up_after = read_uptime();
        ASSERT_EQ(r.status, 0) << r.err;
        const Bundle b = open_bundle(find_bundle(out_));
        ASSERT_TRUE(b.manifest.contains("identity")) << b.manifest.dump();
        const json id = b.manifest["identity"];
        EXPECT_EQ(id["host"], host);
        EXPECT_EQ(id["kernel"]["name"], u.sysname);
        EXPECT_EQ(id["kernel"]["release"], u.release);
        EXPECT_EQ(id["kernel"]["version"], u.version);
        EXPECT_EQ(id["kernel"]["machine"], u.machine);
        EXPECT_EQ(id["program"]["version"], TECH_CLI_VERSION_STRING);
        EXPECT_EQ(id["library"]["version"], TECH_CLI_VERSION_STRING);
        EXPECT_EQ(id["boot_id"], boot_id);
        // /proc/uptime has two decimals, so 0.01 allows for rounding at either end.
        const double up = id["uptime_s"];
        EXPECT_GE(up, up_before - 0.01);
        EXPECT_LE(up, up_after + 0.01);
        const json &clock = id["clock"];
        const int64_t unix_s = clock["unix"];
        EXPECT_GE(unix_s, before);
        EXPECT_LE(unix_s, after);
        // All texts are derived from the manifest's own unix value, not from a fresh time() call,
        // so a second ticking over during the run cannot make them differ. They also have to agree
        // with the bundle's start time.
        EXPECT_EQ(clock["utc"], b.manifest["start"]);
        EXPECT_EQ(clock["utc"], local_text(unix_s, 0) + "Z");
        EXPECT_EQ(clock["local"], local_text(unix_s, c.east_s) + c.offset);
        EXPECT_EQ(clock["zone"], c.zone);
        EXPECT_EQ(clock["utc_offset"], c.offset);
        // The null case needs its own branch: building a json string from a null char pointer
        // would be undefined.
        EXPECT_EQ(clock["zone_id"], c.zone_id == nullptr ? json(nullptr) : json(c.zone_id));

        // At the top of the page, before the problems.
        const std::string html = b.file("index.html");
        const std::size_t table = html.find("<table class=\"identity\">");
        ASSERT_NE(table, std::string::npos);
        EXPECT_LT(table, html.find("<section id=\"problems\">"));
        // The search is confined to the identity table, since the same texts elsewhere in the page
        // would otherwise satisfy it.
        const std::string top = html.substr(table, html.find("</table>", table) - table);
        for (const std::string &text :
             {std::string(host), boot_id, std::string(u.release),
              std::string("tech-bundle ") + TECH_CLI_VERSION_STRING + ", libtech_cli " +
                  TECH_CLI_VERSION_STRING,
              clock["utc"].get<std::string>(), clock["local"].get<std::string>()}) {
            EXPECT_NE(top.find(text), std::string::npos) << text << "\n" << top;
        }
    }
}

// The runner answers, fails, hangs, answers with a secret, or may not be
// asked: the answer's lines are kept only when it ended ok, and in no case
// does the question become one of the bundle's commands or a reason.
TEST_F(IdentityTest, DeviceVersionWhateverTheRunnerDoes) {
    // One way the runner may react to "show version", and what the manifest should then hold.
    // answer is pasted into a shell case branch, so it must be valid sh without a closing ";;".
    struct Case {
        const char *name;
        std::string answer;  // the runner script's "show version" branch
        std::vector<std::string> extra;
        const char *status;
        std::vector<std::string> lines;
        const char *detail;  // null: none
    };
    // Ten short lines and one of 1000 characters make 11, enough to need folding on the page and
    // to show that a long line is kept whole.
    std::vector<std::string> long_answer;
    for (int i = 1; i <= 10; ++i) {
        long_answer.push_back("line " + std::to_string(i));
    }
    long_answer.push_back(std::string(1000, 'v'));
    // The first answer has empty lines around it that are expected to be dropped, and markup that
    // the page has to escape. In the hanging cases exec keeps the script's process id, so the
    // number noted in pids is that of the sleep itself.
    const std::vector<Case> cases = {
        {"answers",
         "echo; echo 'OS 9.1, <b>build</b>'; echo 'serial 42'; echo",
         {},
         "ok",
         {"OS 9.1, <b>build</b>", "serial 42"},
         nullptr},
        {"does not know it",
         "echo '% Unknown command: show version'; exit 1",
         {},
         "failed",
         {},
         "% Unknown command: show version"},
        {"hangs", "echo $$ >> \"$dir/pids\"; exec sleep 300", {}, "timed-out", {}, nullptr},
        {"hangs with little time",
         "echo $$ >> \"$dir/pids\"; exec sleep 300",
         {"--timeout", limit_s(8)},
         "timed-out",
         {},
         nullptr},
        {"answers at length",
         "for i in 1 2 3 4 5 6 7 8 9 10; do echo \"line $i\"; done; printf '%1000s\\n' '' | tr ' ' "
         "v",
         {},
         "ok",
         long_answer,
         nullptr},
        {"answers a secret",
         "echo 'enable password cisco123'; echo 'Version 2'",
         {},
         "ok",
         {"enable password <redacted>", "Version 2"},
         nullptr},
        {"may not be asked",
         "echo asked",
         {"--allow-command", "show clock"},
         "not-run",
         {},
         "matches no --allow-command pattern"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_output();
        // The script appends to this file, so it is emptied for each case; otherwise questions
        // from earlier cases would be counted.
        tech_cli_test::write_file(at("asked"), "");
        write_executable(at("dev.sh"),
                         "#!/bin/sh\ndir=$(dirname \"$0\")\necho \"$1\" >> "
                         "\"$dir/asked\"\ncase \"$1\" in\n  \"show version\") " +
                             c.answer + " ;;\n  *) echo \"fine $1\" ;;\nesac\n");
        std::vector<std::string> args = {"--cli",   at("dev.sh"),        "--output-dir",
                                         out_,      "--command",         "show clock",
                                         "--quiet", "--no-registrations"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const int64_t start = time(nullptr);
        const ProgramResult r = run_bundle(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The sleeping answers would last 300 seconds, so this bound shows that the run did not
        // wait for them.
        EXPECT_LT(time(nullptr) - start, 12 * slow_factor());
        const Bundle b = open_bundle(find_bundle(out_));
        // Not const on purpose: indexing a const json with a missing key is undefined, while here
        // it yields null and the comparison reports it.
        json v = show_version(b);
        EXPECT_EQ(v["status"], c.status) << v.dump();
        EXPECT_EQ(v["lines"], c.lines) << v.dump();
        EXPECT_EQ(v["detail"], c.detail == nullptr ? json(nullptr) : json(c.detail)) << v.dump();
        // These hold for all the cases, including the failed, timed-out and refused ones: the
        // answer's fate does not touch the bundle's completeness.
        EXPECT_EQ(b.manifest["complete"], true);
        EXPECT_EQ(b.manifest["reasons"], json::array());
        ASSERT_EQ(b.manifest["commands"].size(), 1u);
        EXPECT_EQ(b.manifest["commands"][0]["status"], "ok");
        EXPECT_EQ(b.file("tech-support.txt").find("show version"), std::string::npos);
        EXPECT_EQ(b.file("manifest.json").find("cisco123"), std::string::npos);
        EXPECT_EQ(b.file("index.html").find("cisco123"), std::string::npos);
        const bool refused = std::string(c.status) == "not-run";
        // The exact content proves order and number: the version is asked once and before "show
        // clock", or not at all when refused.
        EXPECT_EQ(tech_cli_test::read_file(at("asked")),
                  std::string(refused ? "" : "show version\n") + "show clock\n");
        if (std::string(c.status) == "timed-out") {
            // Ended at the question's own limit (5 s, or a quarter of the
            // time left), and the process with it.
            const double limit_ms =
                c.extra.empty() ? 5000 : std::min(5000.0, std::stod(c.extra[1]) * 1000 / 4);
            // With a slow_factor() of 1, the default limit of 5000 ms accepts 4500 up to 8000 ms.
            // A --timeout of 8 gives a limit of 2000 ms and accepts 1800 up to 5000 ms.
            EXPECT_GE(v["duration_ms"].get<int>(), limit_ms * 0.9);
            EXPECT_LT(v["duration_ms"].get<int>(), limit_ms + 3000 * slow_factor());
            const std::string pid = tech_cli_test::read_file(at("pids"));
            ASSERT_FALSE(pid.empty());
            // Signal 0 only tests whether the process exists. A zombie still counts as existing,
            // so the process must have been reaped as well.
            EXPECT_NE(kill(std::stoi(pid), 0), 0) << "the hanging answer still runs";
            // Emptied so that the next hanging case reads its own process id; stoi would take the
            // first one in the file.
            tech_cli_test::write_file(at("pids"), "");
        }
        const std::string html = b.file("index.html");
        const std::string top = html.substr(0, html.find("<section id=\"problems\">"));
        for (const std::string &line : c.lines) {
            // Builds the line as the page should show it: "<b>build</b>" becomes
            // "&lt;b&gt;build&lt;/b&gt;".
            std::string shown;
            for (const char ch : line) {
                shown += ch == '<' ? "&lt;" : ch == '>' ? "&gt;" : std::string(1, ch);
            }
            EXPECT_NE(top.find(shown), std::string::npos) << shown;
        }
        if (c.lines.size() > 3) {
            // Three lines at the top, the rest folded.
            EXPECT_NE(top.find("<pre>line 1\nline 2\nline 3</pre><details><summary>all 11 "
                               "lines</summary><pre>line 1\n"),
                      std::string::npos)
                << top;
        }
    }
}

// A stop while the runner is asked: the bundle is still finished, partial,
// at once, and the hanging answer is ended. (A second signal aborts through
// the same process-group tracking as for any command.)
TEST_F(IdentityTest, SignalWhileTheDeviceIsAsked) {
    write_executable(
        at("dev.sh"),
        "#!/bin/sh\ndir=$(dirname \"$0\")\ncase \"$1\" in\n  \"show version\") echo $$ "
        ">> \"$dir/pids\"; exec sleep 300 ;;\n  *) echo \"fine $1\" ;;\nesac\n");
    const pid_t pid = start_bundle(
        {"--cli", at("dev.sh"), "--command", "show clock", "--no-registrations"}, "stderr", 60);
    // The signal has to wait for the process id to be written: sent earlier, it could arrive
    // before the device is asked and test something else.
    ASSERT_TRUE(
        tech_cli_test::wait_until([&] { return !tech_cli_test::read_file(at("pids")).empty(); },
                                  static_cast<int>(10000 * slow_factor())));
    kill(pid, SIGTERM);
    int status = 0;
    // With a slow_factor() of 1, 4 seconds is less than the question's own limit of 5, so ending
    // in time must come from the signal and not from that limit.
    ASSERT_TRUE(tech_cli_test::wait_status(pid, static_cast<int>(4000 * slow_factor()), &status));
    ASSERT_TRUE(WIFEXITED(status)) << tech_cli_test::describe_status(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const int hanging = std::stoi(tech_cli_test::read_file(at("pids")));
    // Polled for up to 2 seconds, as the hanging process may vanish a moment after the program has
    // ended.
    EXPECT_TRUE(tech_cli_test::wait_until([&] { return kill(hanging, 0) != 0; }, 2000));
    const Bundle b = open_bundle(find_bundle(out_));
    EXPECT_EQ(b.manifest["reasons"], json::array({"stopped by a signal"}));
    EXPECT_EQ(command_entry(b, "show clock")["status"], "not-run");
    // The default is null, which differs from an empty array, so a manifest without the lines key
    // fails here too.
    EXPECT_EQ(show_version(b).value("lines", json()), json::array());
}

// The demo shell knows the command: its lines name the library's version.
TEST_F(IdentityTest, DemoShellAnswersShowVersion) {
    // The --cli value is a program together with an argument, not just a path as in the scripts
    // above.
    const ProgramResult r = bundle({"--cli", tech_cli_test::techsh_path() + " -c",
                                    "--no-registrations", "--command", "show clock"});
    ASSERT_EQ(r.status, 0) << r.err;
    json v = show_version(open_bundle(find_bundle(out_)));
    // Only a timeout under valgrind is excused; any other status still goes through the checks
    // below.
    if (under_valgrind() && v["status"] == "timed-out") {
        GTEST_SKIP() << "memcheck's start of the shell outlasted the question's 5 s";
    }
    EXPECT_EQ(v["status"], "ok") << v.dump();
    EXPECT_EQ(v["exit"], 0);
    EXPECT_EQ(v["lines"], (std::vector<std::string>{
                              "techsh, the tech-cli demo management shell",
                              std::string("tech-cli library version ") + TECH_CLI_VERSION_STRING}));
}

}  // namespace
}  // namespace bundle_test
