// Commands through the runner: statuses, exit codes, the output cap, the
// per-command time limit, redaction, and list order under --jobs.
#include <signal.h>

#include <map>
#include <string>

#include "bundle_fixture.h"

namespace bundle_test {
namespace {

class CommandsTest : public BundleTest {
  protected:
    // A sleeping command's start and end as the runner saw them.
    struct Span {
        double start = 0;
        double end = 0;
    };
    std::map<std::string, Span> runner_spans() const {
        std::map<std::string, Span> spans;
        for (const std::string &line :
             tech_cli_test::split_lines(tech_cli_test::read_file(root() + "/times"))) {
            // "sleep 0.8 <start> <end>"
            const std::size_t end_at = line.rfind(' ');
            const std::size_t start_at =
                end_at == std::string::npos ? end_at : line.rfind(' ', end_at - 1);
            if (start_at == std::string::npos) {
                ADD_FAILURE() << "times line: " << line;
                continue;
            }
            spans[line.substr(0, start_at)] = {std::stod(line.substr(start_at + 1)),
                                               std::stod(line.substr(end_at + 1))};
        }
        return spans;
    }

    // Bundles "show running-config" over config with the default rules and
    // checks what was kept, the count, and that secret is in no member.
    void expect_redacted(const std::string &config, const std::string &want, int redactions,
                         const char *secret) {
        tech_cli_test::write_file(root() + "/config.txt", config);
        ASSERT_EQ(bundle({"--command", "show running-config"}).status, 0);
        const Bundle b = open_bundle(find_bundle(out_));
        EXPECT_EQ(command_output(b, "show running-config"), want);
        EXPECT_EQ(command_entry(b, "show running-config")["redactions"], redactions);
        EXPECT_EQ(b.file("tech-support.txt").find(secret), std::string::npos);
    }
};

TEST_F(CommandsTest, EachBadBehaviourGetsItsStatus) {
    const ProgramResult r = bundle({"--command", "hang", "--command", "show clock", "--command",
                                    "fail", "--command", "flood", "--command", "no such thing",
                                    "--command-timeout", limit_s(1), "--max-output", "1M"});
    EXPECT_EQ(r.status, 1) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    struct Case {
        const char *text;
        const char *status;
        int exit;  // -1: none (ended by a signal)
    };
    const Case cases[] = {{"hang", "timed-out", -1},
                          {"show clock", "ok", 0},
                          {"fail", "failed", 3},
                          {"flood", "truncated", 0},
                          {"no such thing", "failed", 1}};
    for (const Case &c : cases) {
        const json e = command_entry(b, c.text);
        EXPECT_EQ(e["status"], c.status) << c.text;
        if (c.exit < 0) {
            EXPECT_TRUE(e["exit"].is_null()) << c.text;
            EXPECT_EQ(e["signal"], SIGTERM) << c.text;
        } else {
            EXPECT_EQ(e["exit"], c.exit) << c.text;
        }
    }
    const json flood = command_entry(b, "flood");
    // Its first 512 KiB and the marker line: the tail, the end of one
    // line whose start was cut, could not be redacted and is left out.
    const std::string marker =
        "\n% ... " + std::to_string(5000000 - (1 << 19)) + " bytes cut here ...\n";
    EXPECT_EQ(flood["bytes"], (1u << 19) + marker.size());
    EXPECT_EQ(flood.value("cut_bytes", -1), 5000000 - (1 << 19));
    EXPECT_EQ(flood["output_bytes"], 5000000);
    // The hanging command ran for its limit, and was ended there: far below
    // the runner's 300 s.
    const int hang_ms = command_entry(b, "hang")["duration_ms"].get<int>();
    EXPECT_GE(hang_ms, 1000 * slow_factor());
    EXPECT_LT(hang_ms, 10000 * slow_factor());
    EXPECT_EQ(command_output(b, "show clock"), "12:00:00 UTC\n");
    EXPECT_EQ(command_output(b, "fail"), "something broke\n");  // stderr is kept
    EXPECT_TRUE(b.manifest["complete"]);
    EXPECT_NE(r.err.find("1 ok, 2 failed, 1 timed-out, 1 truncated"), std::string::npos) << r.err;
}

TEST_F(CommandsTest, TermIgnoredMeansKillAfterGrace) {
    const ProgramResult r =
        bundle({"--command", "hang-ignoring-term", "--command-timeout", limit_s(0.5)});
    EXPECT_EQ(r.status, 1);
    const Bundle b = open_bundle(find_bundle(out_));
    const json e = command_entry(b, "hang-ignoring-term");
    EXPECT_EQ(e["status"], "timed-out");
    // SIGTERM at the limit, SIGKILL 2 s later: the command's own time in
    // the manifest, not the whole run's.
    const int took_ms = e["duration_ms"].get<int>();
    EXPECT_GE(took_ms, 500 * slow_factor() + 2000);
    EXPECT_LT(took_ms, 8000 * slow_factor());
    EXPECT_EQ(e["signal"], SIGKILL);
    // The whole process group went: the shell's sleep child too.
    const std::string pids = tech_cli_test::read_file(root() + "/pids");
    ASSERT_FALSE(pids.empty());
    EXPECT_NE(kill(std::stoi(pids), 0), 0);
}

TEST_F(CommandsTest, OrderIsListOrderWhateverFinishesFirst) {
    const ProgramResult r =
        bundle({"--jobs", "4", "--command", "sleep 0.8", "--command", "sleep 0.6", "--command",
                "sleep 0.4", "--command", "sleep 0.2"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    const char *expected[] = {"sleep 0.8", "sleep 0.6", "sleep 0.4", "sleep 0.2"};
    const int slept_ms[] = {800, 600, 400, 200};
    // They ran at once, not one after another: each started while the
    // first (and longest) was still running. The commands' own times, so
    // the program's start-up and archive on a loaded machine do not count.
    const std::map<std::string, Span> spans = runner_spans();
    ASSERT_EQ(spans.size(), 4u) << tech_cli_test::read_file(root() + "/times");
    const Span first = spans.at(expected[0]);
    std::string transcript;
    for (std::size_t i = 0; i < 4; ++i) {
        const json &c = b.manifest["commands"][i];
        EXPECT_EQ(c["text"], expected[i]);
        EXPECT_EQ(c["index"], i + 1);
        EXPECT_GE(c["duration_ms"].get<int>(), slept_ms[i]) << expected[i];
        EXPECT_LT(spans.at(expected[i]).start, first.end) << expected[i];
        transcript += "\r\n------------------ " + std::string(expected[i]) +
                      " ------------------\r\n\r\n" + output_of(b, c);
    }
    EXPECT_EQ(b.file("tech-support.txt"), transcript);
    EXPECT_EQ(command_output(b, "sleep 0.2"), "slept 0.2\n");
}

struct RedactCase {
    const char *line;
    const char *expected;
};

TEST_F(CommandsTest, DefaultRulesKeepTheKeywordAndDropTheSecret) {
    const RedactCase cases[] = {
        {"enable secret 5 $1$mERr$hx5rVt7rPNoS4wqbXKX7m0", "enable secret 5 <redacted>"},
        {"enable password cisco123", "enable password <redacted>"},
        {"username admin privilege 15 password 7 0822455D0A16",
         "username admin privilege 15 password 7 <redacted>"},
        {"snmp-server community s3cr3t RO", "snmp-server community <redacted> RO"},
        {"tacacs-server key 7 045802150C2E", "tacacs-server key 7 <redacted>"},
        {"radius-server host 10.0.0.1 key rad!us", "radius-server host 10.0.0.1 key <redacted>"},
        {" pre-shared-key ascii topsecret", " pre-shared-key ascii <redacted>"},
        {" key-string 7 121A0C041104", " key-string 7 <redacted>"},
        {" ip ospf message-digest-key 1 md5 ospfkey",
         " ip ospf message-digest-key 1 md5 <redacted>"},
        {"password=hunter2", "password=<redacted>"},
        {"interface GigabitEthernet0/1", "interface GigabitEthernet0/1"},
        {"no password", "no password"},
    };
    std::string config;
    std::string want;
    for (const RedactCase &c : cases) {
        config += std::string(c.line) + "\r\n";
        want += std::string(c.expected) + "\r\n";
    }
    expect_redacted(config, want, 10, "hunter2");
}

// A private key spans lines that no line rule sees: its body goes, the
// markers stay; a certificate stays whole; a key cut off before its END
// line loses everything after BEGIN; a block inside one line loses the
// text between its markers.
TEST_F(CommandsTest, PrivateKeyBlocksLoseTheirBody) {
    const RedactCase cases[] = {
        {"crypto pki import\r\n-----BEGIN RSA PRIVATE KEY-----\r\nMIIEowIBAAKCAQEA\r\n"
         "q83nsd==\r\n-----END RSA PRIVATE KEY-----\r\n",
         "crypto pki import\r\n-----BEGIN RSA PRIVATE KEY-----\r\n<redacted>\r\n"
         "-----END RSA PRIVATE KEY-----\r\n"},
        {"-----BEGIN CERTIFICATE-----\r\nMIICert\r\n-----END CERTIFICATE-----\r\n",
         "-----BEGIN CERTIFICATE-----\r\nMIICert\r\n-----END CERTIFICATE-----\r\n"},
        {R"({"pem": "-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----\n"})"
         "\n",
         R"({"pem": "-----BEGIN PRIVATE KEY-----<redacted>-----END PRIVATE KEY-----\n"})"
         "\n"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\nAAAA\nenable secret 5 x\n",
         "-----BEGIN OPENSSH PRIVATE KEY-----\n<redacted>\n"},
    };
    std::string config;
    std::string want;
    for (const RedactCase &c : cases) {
        config += c.line;
        want += c.expected;
    }
    expect_redacted(config, want, 3, "MIIEvQ");
}

TEST_F(CommandsTest, ExtraRuleAndNoRedact) {
    tech_cli_test::write_file(root() + "/config.txt",
                              "enable secret 5 abc\nserial ABC-123-XYZ here\n");
    ASSERT_EQ(bundle({"--command", "show running-config", "--redact", "serial (\\S+)"}).status, 0);
    {
        const Bundle b = open_bundle(find_bundle(out_));
        EXPECT_EQ(command_output(b, "show running-config"),
                  "enable secret 5 <redacted>\nserial <redacted> here\n");
        EXPECT_EQ(command_entry(b, "show running-config")["redactions"], 2);
    }
    ASSERT_EQ(run_tool({"rm", "-rf", out_}).status, 0);
    mkdir(out_.c_str(), 0755);
    ASSERT_EQ(bundle({"--command", "show running-config", "--no-redact"}).status, 0);
    const Bundle b = open_bundle(find_bundle(out_));
    EXPECT_EQ(command_output(b, "show running-config"),
              "enable secret 5 abc\nserial ABC-123-XYZ here\n");
    EXPECT_EQ(command_entry(b, "show running-config")["redactions"], 0);
}

TEST_F(CommandsTest, RunnerThatCannotStartWritesNoBundle) {
    const ProgramResult r = run_bundle(
        {"--cli", root() + "/no-such-runner -c", "--output-dir", out_, "--command", "show clock"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("cannot run " + root() + "/no-such-runner"), std::string::npos) << r.err;
    EXPECT_TRUE(list_dir(out_).empty());
}

TEST_F(CommandsTest, FewDescriptorsMeansWaitingNotFailing) {
    std::vector<std::string> args = {TECH_BUNDLE_PATH, "--cli", runner_, "--output-dir", out_,
                                     "--jobs",         "32"};
    for (int i = 0; i < 24; ++i) {
        args.insert(args.end(), {"--command", "echo " + std::to_string(i)});
    }
    // 16 descriptors: a handful of commands fit at once, the rest wait.
    std::vector<std::string> limited = {"sh", "-c", "ulimit -n 16 && exec \"$0\" \"$@\""};
    limited.insert(limited.end(), args.begin(), args.end());
    const ProgramResult run = run_program(limited);
    ASSERT_EQ(run.status, 0) << run.err;
    const Bundle b = open_bundle(find_bundle(out_));
    EXPECT_EQ(b.manifest["totals"]["commands"]["ok"], 24) << b.manifest["totals"].dump();
    EXPECT_EQ(command_output(b, "echo 23"), "23\n");
}

std::string shell_quoted(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &w : words) {
        line += " '";
        for (const char c : w) {
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        line += "'";
    }
    return line;
}

TEST_F(CommandsTest, ProgressOnATerminalPipeOrNone) {
    const std::vector<std::string> args = {TECH_BUNDLE_PATH, "--cli",     runner_,
                                           "--output-dir",   out_,        "--command",
                                           "sleep 0.6",      "--command", "show clock"};
    // On a terminal (script gives it one): one line, rewritten in place.
    const ProgramResult tty = run_tool({"script", "-qec", shell_quoted(args), "/dev/null"});
    ASSERT_EQ(tty.status, 0) << tty.out << tty.err;
    EXPECT_NE(tty.out.find("\r\x1b[K[1/2] 1 running: sleep 0.6 ("), std::string::npos) << tty.out;
    EXPECT_EQ(tty.out.find("tech-bundle: [1/2]"), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("tech-bundle: wrote "), std::string::npos) << tty.out;
    run_tool({"rm", "-rf", out_});
    mkdir(out_.c_str(), 0755);
    // Otherwise one line per finished command, then the summary. The lines
    // come in the order the commands finish, which a loaded machine may
    // turn around.
    const ProgramResult piped = run_program(args);
    const bool clock_first =
        piped.err.find("tech-bundle: [1/2] show clock: ok (") != std::string::npos &&
        piped.err.find("tech-bundle: [2/2] sleep 0.6: ok (") != std::string::npos;
    const bool sleep_first =
        piped.err.find("tech-bundle: [1/2] sleep 0.6: ok (") != std::string::npos &&
        piped.err.find("tech-bundle: [2/2] show clock: ok (") != std::string::npos;
    EXPECT_TRUE(clock_first || sleep_first) << piped.err;
    EXPECT_EQ(piped.err.find('\r'), std::string::npos);
    run_tool({"rm", "-rf", out_});
    mkdir(out_.c_str(), 0755);
    std::vector<std::string> quiet = args;
    quiet.push_back("--quiet");
    const ProgramResult none = run_program(quiet);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.err, "");
    EXPECT_NE(find_bundle(out_), "");
}

}  // namespace
}  // namespace bundle_test
