// The limits hold whatever the commands and files do: helpers that leave
// their process group, a large file under a near deadline or a signal,
// pseudo-files, a runner that cannot start, and memory that does not grow
// with the outputs. Judged from the manifest and from /proc, with generous
// time bounds only.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bundle_fixture.h"

namespace bundle_test {
namespace {

// Makes the commands' helpers escape in four ways: one keeps the output
// pipe open, one lets go of it, one escapes from a grandchild, one floods
// the pipe it keeps.
const char kEscapeScript[] = R"(#!/bin/sh
case "$1" in
  hold) setsid sleep 300 & echo started ;;
  detach) setsid sleep 300 >/dev/null 2>&1 & echo started ;;
  deep) sh -c 'setsid sleep 300 >/dev/null 2>&1 &'; echo started ;;
  flood) echo started; setsid yes escaped & ;;
esac
)";

class LimitsTest : public BundleTest {
  protected:
    std::string at(const std::string &name) const { return root() + "/" + name; }
    void register_dumps(const std::vector<std::string> &paths) const {
        std::string spool;
        for (const std::string &p : paths) {
            spool += p + "\n";
        }
        write_dump_spool(spool);
    }
    // Processes other than this test that carry its TMPDIR in their
    // environment: everything tech-bundle and its commands started.
    std::vector<int> marked_processes() const {
        const std::string nul(1, '\0');
        const std::string mark = nul + "TMPDIR=" + root() + nul;
        std::vector<int> found;
        for (const std::string &n : list_dir("/proc")) {
            const int pid = std::atoi(n.c_str());
            if (pid <= 0 || pid == getpid()) {
                continue;
            }
            const std::string env = nul + tech_cli_test::read_file("/proc/" + n + "/environ");
            if (env.find(mark) != std::string::npos) {
                found.push_back(pid);
            }
        }
        return found;
    }
    // Bounded: a killed process may take a moment to disappear.
    void expect_nothing_left() const {
        std::vector<int> left;
        tech_cli_test::wait_until(
            [&] {
                left = marked_processes();
                return left.empty();
            },
            5000);
        for (int pid : left) {
            ADD_FAILURE() << "left running: " << pid << " "
                          << tech_cli_test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
            kill(pid, SIGKILL);
        }
    }
    pid_t start(const std::vector<std::string> &extra) const {
        return start_bundle(extra, "stderr", 120);
    }
    void make_sparse(const std::string &path, off_t size) const {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }
};

TEST_F(LimitsTest, HelpersThatLeaveTheirGroupAreEndedAndHoldNothing) {
    write_executable(at("escape.sh"), kEscapeScript);
    struct Case {
        const char *mode;
        const char *status;  // a held pipe ends at the command's time limit
    };
    const Case cases[] = {
        {"hold", "timed-out"}, {"detach", "ok"}, {"deep", "ok"}, {"flood", "timed-out"}};
    // A small cap: the flood's output is not what this is about.
    std::vector<std::string> args = {"--cli",     "sh -c",     "--command-timeout", limit_s(2),
                                     "--timeout", limit_s(20), "--max-output",      "64K"};
    for (const Case &c : cases) {
        args.push_back("--command");
        args.push_back("sh " + at("escape.sh") + " " + c.mode);
    }
    args.push_back("--command");
    args.push_back("echo after");
    const ProgramResult r = run_bundle(
        [&] {
            std::vector<std::string> all = {"--output-dir", out_};
            all.insert(all.end(), args.begin(), args.end());
            return all;
        }(),
        60);
    ASSERT_FALSE(r.timed_out) << "a helper held the run";
    EXPECT_EQ(r.status, 1) << r.err;
    expect_nothing_left();
    const Bundle b = open_bundle(find_bundle(out_));
    for (const Case &c : cases) {
        const json e = command_entry(b, "sh " + at("escape.sh") + " " + c.mode);
        EXPECT_EQ(e["status"], c.status) << c.mode;
        EXPECT_EQ(output_of(b, e).substr(0, 8), "started\n") << c.mode;
        // The time limit (2 s), the grace after SIGTERM (2 s), a moment for
        // the pipe: far below the helpers' 300 s.
        EXPECT_LT(e["duration_ms"].get<int64_t>(), (2 + 2 + 10) * 1000 * slow_factor()) << c.mode;
    }
    EXPECT_EQ(command_entry(b, "echo after")["status"], "ok");
}

// Memcheck copies and compresses a 1 GiB file at a few MB/s: the time a
// copy takes, which these two tests are about, is not the program's there.
TEST_F(LimitsTest, TimeoutIsAWallWhateverCommandsAndFilesDo) {
    if (under_valgrind()) {
        GTEST_SKIP() << "a 1 GiB copy under memcheck";
    }
    write_executable(at("escape.sh"), kEscapeScript);
    make_sparse(at("big.core"), off_t{1} << 30);
    tech_cli_test::write_file(at("small.log"), "small\n");
    register_dumps({at("small.log"), at("big.core")});
    const ProgramResult r =
        bundle({"--cli", "sh -c", "--command-timeout", "600", "--timeout", limit_s(4), "--command",
                "sh " + at("escape.sh") + " hold", "--command", "sleep 300"},
               120);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    expect_nothing_left();
    const Bundle b = open_bundle(find_bundle(out_), false);
    EXPECT_FALSE(b.manifest["complete"]);
    // The wall: --timeout, the 2 s grace after SIGTERM, and writing.
    EXPECT_LT(b.manifest["duration_ms"].get<int64_t>(), (4 + 2 + 6) * 1000 * slow_factor());
    EXPECT_EQ(file_entry(b, at("small.log"))["status"], "copied");
    const json big = file_entry(b, at("big.core"));
    EXPECT_EQ(big["status"], "cut") << big.dump();
    EXPECT_LT(big["size"].get<uint64_t>(), uint64_t{1} << 30);
    EXPECT_EQ(command_entry(b, "sh " + at("escape.sh") + " hold")["status"], "timed-out");
}

TEST_F(LimitsTest, HangingCommandsDoNotStarveSmallFiles) {
    std::vector<std::string> files;
    for (const char *n : {"a.log", "b.cfg", "c.core"}) {
        tech_cli_test::write_file(at(n), std::string(n) + " content\n");
        files.push_back(at(n));
    }
    register_dumps(files);
    const ProgramResult r = bundle({"--timeout", limit_s(3), "--command", "hang"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    const Bundle b = open_bundle(find_bundle(out_));
    for (const std::string &f : files) {
        const json e = file_entry(b, f);
        EXPECT_EQ(e["status"], "copied") << f;
        EXPECT_EQ(b.file(e["member"]), f.substr(f.rfind('/') + 1) + " content\n");
    }
    EXPECT_EQ(command_entry(b, "hang")["status"], "timed-out");
}

TEST_F(LimitsTest, SignalMidCopyCutsTheFileAndEndsTheRun) {
    if (under_valgrind()) {
        GTEST_SKIP() << "a 1 GiB copy under memcheck";
    }
    make_sparse(at("big.core"), off_t{1} << 30);
    register_dumps({at("big.core")});
    const pid_t pid = start({"--timeout", "600", "--command", "show clock"});
    long long pos = -1;
    ASSERT_TRUE(tech_cli_test::wait_until(
        [&] {
            pos = read_offset(pid, at("big.core"));
            return pos > 0;
        },
        static_cast<int>(30000 * slow_factor())))
        << tech_cli_test::read_file(root() + "/stderr");
    kill(pid, SIGINT);
    const auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    ASSERT_TRUE(tech_cli_test::wait_status(pid, static_cast<int>(60000 * slow_factor()), &status));
    // Natively well under a second; only a gross overrun (the copy run to
    // its end) fails here.
    EXPECT_LT(tech_cli_test::seconds_since(t0), 20 * slow_factor());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const Bundle b = open_bundle(find_bundle(out_), false);
    const json big = file_entry(b, at("big.core"));
    EXPECT_EQ(big["status"], "cut") << big.dump();
    EXPECT_NE(big["detail"].get<std::string>().find("stopped"), std::string::npos);
    EXPECT_EQ(b.manifest["reasons"][0], "stopped by a signal");
    // The command did not run: the stop came while files were copied.
    EXPECT_EQ(command_entry(b, "show clock")["status"], "not-run");
}

TEST_F(LimitsTest, PseudoFilesAreReadToTheirEnd) {
    struct Case {
        std::string path;
        std::string starts;
    };
    std::vector<Case> cases = {{"/proc/meminfo", "MemTotal:"}, {"/proc/self/status", "Name:"}};
    if (tech_cli_test::exists("/sys/devices/system/cpu/online")) {
        cases.push_back({"/sys/devices/system/cpu/online", "0"});
    }
    tech_cli_test::write_file(at("empty.log"), "");
    cases.push_back({at("empty.log"), ""});
    // Many pieces long: what does not fit one piece waits in a file.
    const std::string symbols = tech_cli_test::read_file("/proc/kallsyms");
    if (symbols.size() > (1u << 20)) {
        cases.push_back({"/proc/kallsyms", symbols.substr(0, symbols.find(' '))});
    }
    std::vector<std::string> paths;
    for (const Case &c : cases) {
        paths.push_back(c.path);
    }
    register_dumps(paths);
    const ProgramResult r = bundle({});
    EXPECT_EQ(r.status, 0) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    for (const Case &c : cases) {
        const json e = file_entry(b, c.path);
        ASSERT_EQ(e["status"], "copied") << c.path;
        const std::string text = b.file(e["member"]);
        EXPECT_EQ(text.compare(0, c.starts.size(), c.starts), 0) << c.path << ": " << text;
        EXPECT_EQ(e["size"], text.size()) << c.path;
        EXPECT_EQ(text.empty(), c.starts.empty()) << c.path;
        EXPECT_EQ(text.empty() || text.back() == '\n', true) << c.path;
    }
    if (!symbols.empty()) {  // modules may come and go, but not by half
        const auto size = b.file(file_entry(b, "/proc/kallsyms")["member"]).size();
        EXPECT_GT(size, symbols.size() / 2);
        EXPECT_LT(size, symbols.size() * 2);
    }
    // --max-file holds for them too.
    ASSERT_EQ(run_tool({"rm", "-rf", out_}).status, 0);
    mkdir(out_.c_str(), 0755);
    register_dumps({"/proc/meminfo"});
    ASSERT_EQ(bundle({"--max-file", "16"}).status, 0);
    EXPECT_EQ(file_entry(open_bundle(find_bundle(out_)), "/proc/meminfo")["status"], "too-large");
}

TEST_F(LimitsTest, RunnerThatCannotStartStopsAtOnce) {
    write_executable(at("bad-interpreter"), "#!/no/such/interpreter\n");
    tech_cli_test::write_file(at("not-executable"), "#!/bin/sh\n");
    mkdir(at("a-dir").c_str(), 0755);
    struct Case {
        std::string cli;
        const char *reason;
    };
    std::vector<Case> cases = {
        {at("no-such-runner") + " -c", "No such file or directory"},
        {"no-such-runner-on-path -c", "No such file or directory"},
        {at("not-executable"), "Permission denied"},
        {at("a-dir"), "Is a directory"},
    };
    // Only exec finds a missing interpreter; under memcheck exec is not
    // reported back to the spawning process.
    if (!under_valgrind()) {
        cases.push_back({at("bad-interpreter"), "No such file or directory"});
    }
    for (const Case &c : cases) {
        const ProgramResult r = run_bundle({"--cli", c.cli, "--output-dir", out_, "--command",
                                            "show clock", "--command", "show version"});
        EXPECT_EQ(r.status, 3) << c.cli;
        EXPECT_NE(r.err.find("cannot run"), std::string::npos) << c.cli << ": " << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.cli << ": " << r.err;
        EXPECT_TRUE(list_dir(out_).empty()) << c.cli;
    }
}

// Outputs are redacted as they are moved out of their temporary files, in
// pieces: a secret or a key block is caught wherever the piece boundaries
// fall.
TEST_F(LimitsTest, RedactionHoldsAcrossPiecesOfALargeOutput) {
    const std::string key =
        "-----BEGIN RSA PRIVATE "
        "KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n"
        "KUpRKfFLfRYC9AIKjbJTWit+CqvjWYzvQwECAwEAAQ==\n-----END RSA PRIVATE KEY-----\n";
    for (const std::size_t before :
         {std::size_t{1} << 20, (std::size_t{1} << 20) - 60, (std::size_t{3} << 20) + 7}) {
        SCOPED_TRACE(before);
        std::string text;
        while (text.size() < before) {
            text += "line " + std::to_string(text.size()) + "\n";
        }
        text += key + "enable secret 5 $1$abcd\n" + std::string(2 << 20, 'x') + "\n";
        tech_cli_test::write_file(at("config.txt"), text);
        ASSERT_EQ(run_tool({"rm", "-rf", out_}).status, 0);
        mkdir(out_.c_str(), 0755);
        ASSERT_EQ(bundle({"--command", "show running-config"}).status, 0);
        const Bundle b = open_bundle(find_bundle(out_));
        const std::string got = command_output(b, "show running-config");
        EXPECT_EQ(got.find("MIIBOgIBAAJBAKj34"), std::string::npos);
        EXPECT_EQ(got.find("KUpRKfFLfRYC9"), std::string::npos);
        EXPECT_EQ(got.find("$1$abcd"), std::string::npos);
        EXPECT_NE(got.find("-----END RSA PRIVATE KEY-----"), std::string::npos);
        EXPECT_EQ(got.substr(0, 200), text.substr(0, 200));
        // The key block, the secret (one span, whichever rules found it),
        // and the 2 MiB line, longer than any line is checked, replaced by
        // its marker.
        const json rules = command_entry(b, "show running-config")["redaction_rules"];
        EXPECT_EQ(rules.value("private-key-block", 0), 1) << rules.dump();
        EXPECT_EQ(rules.value("unchecked-line", 0), 1) << rules.dump();
        EXPECT_EQ(command_entry(b, "show running-config")["redactions"], 3);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Each output goes to a file as it arrives: 16 commands of 8 MB at once
// cost far less than the 128 MB they would take in memory.
TEST_F(LimitsTest, MemoryDoesNotGrowWithJobsTimesOutput) {
    if (under_valgrind()) {
        GTEST_SKIP() << "memcheck's own memory";
    }
    write_executable(at("big.sh"),
                     "#!/bin/sh\nyes 'an ordinary line of command output, of some length' | "
                     "head -c 8000000\n");
    std::vector<std::string> args = {TECH_BUNDLE_PATH, "--cli", at("big.sh"), "--output-dir", out_,
                                     "--jobs",         "16",    "--quiet"};
    for (int i = 0; i < 16; ++i) {
        args.push_back("--command");
        args.push_back("out " + std::to_string(i));
    }
    const pid_t pid = tech_cli_test::fork_child([args] {
        std::vector<char *> argv;
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        return 127;
    });
    int status = 0;
    rusage ru{};
    ASSERT_EQ(wait4(pid, &status, 0, &ru), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(ru.ru_maxrss, 48 * 1024) << "peak RSS in KiB";
    const Bundle b = open_bundle(find_bundle(out_), false);
    EXPECT_EQ(command_entry(b, "out 15")["bytes"], 8000000);
}
#endif

}  // namespace
}  // namespace bundle_test
