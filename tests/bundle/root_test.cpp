// Which temporary root tech-bundle reads: --root, else TMPDIR, else the
// packaged service's /run/tech-cli when it holds a working directory, else
// /tmp; the root is named in the summary and the manifest, and a run that
// finds nothing to gather says so and exits 1.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "../fault/fault_util.h"
#include "bundle_fixture.h"

namespace bundle_test {
namespace {

class RootTest : public BundleTest {
  protected:
    // Makes root/mng/tech_support with a command spool naming `echo tag`.
    static void plant(const std::string &root, const std::string &tag) {
        mkdir(root.c_str(), 0755);
        mkdir((root + "/mng").c_str(), 0755);
        mkdir((root + "/mng/tech_support").c_str(), 0755);
        tech_cli_test::write_file(root + "/mng/tech_support/.tech_cmd.txt", "echo " + tag + "\n");
    }
    // tech-bundle with TMPDIR removed from its environment (env -u).
    ProgramResult bundle_without_tmpdir(const std::vector<std::string> &extra) const {
        std::vector<std::string> argv = {"env", "-u", "TMPDIR", TECH_BUNDLE_PATH};
        const std::vector<std::string> base = base_args();
        argv.insert(argv.end(), base.begin(), base.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        tech_cli_test::ProgramOptions opt;
        opt.timeout_s = static_cast<int>(60 * slow_factor());
        return run_program(argv, opt);
    }
};

TEST_F(RootTest, GivenRootIsReadAndNamed) {
    const std::string given = root() + "/given";
    plant(given, "from-given");
    plant(root(), "from-tmpdir");  // TMPDIR's working directory is passed over
    const ProgramResult r = bundle({"--root", given});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("; root " + given + "; complete"), std::string::npos) << r.err;
    const Bundle b = open_bundle(find_bundle(out_));
    EXPECT_EQ(b.manifest.value("root", ""), given);
    ASSERT_EQ(b.manifest["commands"].size(), 1u);
    EXPECT_EQ(b.manifest["commands"][0]["text"], "echo from-given");
    EXPECT_EQ(command_output(b, "echo from-given"), "from-given\n");
    // The working files come from the same root.
    for (const json &w : b.manifest["working"]) {
        EXPECT_EQ(w["path"].get<std::string>().rfind(given + "/mng/tech_support/", 0), 0u) << w;
    }
}

// The chosen root's working directory is the one checked, folder by
// folder, before anything of it is read; TMPDIR's is not looked at.
TEST_F(RootTest, GivenRootIsCheckedBeforeItIsRead) {
    const std::string given = root() + "/given";
    struct Case {
        const char *name;
        bool link;        // given/mng a link to a working directory, else mode 0777
        std::string why;  // the reason said and recorded
    };
    const std::vector<Case> cases = {
        {"mng open to all", false, given + "/mng is writable by group or others (mode 0777"},
        {"mng a link", true, given + "/mng is a symbolic link"},
    };
    plant(root(), "from-tmpdir");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run_tool({"rm", "-rf", given, root() + "/elsewhere", out_}).status, 0);
        mkdir(out_.c_str(), 0755);
        if (c.link) {
            plant(root() + "/elsewhere", "from-link");
            mkdir(given.c_str(), 0755);
            ASSERT_EQ(symlink((root() + "/elsewhere/mng").c_str(), (given + "/mng").c_str()), 0);
        } else {
            plant(given, "from-given");
            chmod((given + "/mng").c_str(), 0777);
        }
        const ProgramResult r = bundle({"--root", given, "--command", "show clock"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("not trusted: " + c.why), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("; root " + given + "; incomplete"), std::string::npos) << r.err;
        const Bundle b = open_bundle(find_bundle(out_));
        EXPECT_EQ(b.manifest.value("root", ""), given);
        EXPECT_FALSE(b.manifest["working_directory"]["trusted"]);
        EXPECT_EQ(b.manifest["working_directory"]["reason"].get<std::string>().find(c.why), 0u);
        const std::string all = b.manifest.dump();
        EXPECT_EQ(all.find("from-tmpdir"), std::string::npos);
        EXPECT_EQ(all.find("from-link"), std::string::npos);
        for (const json &cmd : b.manifest["commands"]) {
            EXPECT_EQ(cmd["status"], cmd["text"] == "show clock" ? "ok" : "untrusted") << cmd;
        }
        for (const json &w : b.manifest["working"]) {
            EXPECT_EQ(w["status"], "untrusted") << w;
        }
    }
}

TEST_F(RootTest, NothingToGatherSaysSoAndExitsOne) {
    const std::vector<std::vector<std::string>> cases = {{}, {"--no-registrations"}};
    for (const auto &args : cases) {
        SCOPED_TRACE(args.empty() ? "registrations read" : args[0]);
        const ProgramResult r = bundle(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("no registered commands or dump files below " + workdir() +
                             " and no command given"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("; root " + root() + "; incomplete"), std::string::npos) << r.err;
        // The bundle is still written: its debug log may tell why.
        const Bundle b = open_bundle(find_bundle(out_));
        EXPECT_FALSE(b.manifest["complete"]);
        ASSERT_EQ(run_tool({"rm", "-rf", out_}).status, 0);
        mkdir(out_.c_str(), 0755);
    }
}

// With TMPDIR unset the service's root is used when it holds a working
// directory. /run is replaced by a tmpfs in a private mount namespace of a
// child, which runs every case there and reports what it saw.
TEST_F(RootTest, UnsetTmpdirPrefersTheServiceRoot) {
    struct Case {
        const char *name;
        std::string setup;  // what /run/tech-cli holds
        std::vector<std::string> args;
        std::string root;     // expected in the summary line
        std::string command;  // expected to run ("" when none)
    };
    const std::string given = root() + "/given";
    plant(given, "from-given");
    const std::vector<Case> cases = {
        {"service working directory", "workdir", {}, "/run/tech-cli", "echo from-service"},
        {"--root wins", "workdir", {"--root", given}, given, "echo from-given"},
        // /tmp may be the machine's own: its registrations are left out.
        {"no working directory there",
         "empty",
         {"--no-registrations", "--command", "echo x"},
         "/tmp",
         "echo x"},
        {"mng is a link", "link", {"--no-registrations", "--command", "echo x"}, "/tmp", "echo x"},
    };
    const std::string result = root() + "/result";
    const pid_t pid = tech_cli_test::fork_child([&] {
        alarm(static_cast<unsigned>(240 * slow_factor()));
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "size=1m") != 0 ||
            // A fresh /tmp too, unless this test's own files or the program
            // under test (a build tree below /tmp) live there.
            (root().rfind("/tmp/", 0) != 0 &&
             std::string_view(TECH_BUNDLE_PATH).rfind("/tmp/", 0) != 0 &&
             mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m") != 0)) {
            tech_cli_test::write_file(result,
                                      std::string("mount refused: ") + std::strerror(errno));
            return fault::kChildSkip;
        }
        std::string report;
        for (const Case &c : cases) {
            if (run_tool({"rm", "-rf", "/run/tech-cli", out_}).status != 0) {
                return 1;
            }
            mkdir(out_.c_str(), 0755);
            mkdir("/run/tech-cli", 0755);
            if (c.setup == "workdir") {
                plant("/run/tech-cli", "from-service");
            } else if (c.setup == "link") {
                plant("/run/elsewhere", "from-link");
                // A failure shows in the case's result.
                (void)!symlink("/run/elsewhere/mng", "/run/tech-cli/mng");
            }
            const ProgramResult r = bundle_without_tmpdir(c.args);
            report += std::string(c.name) + "\t" + std::to_string(r.status) + "\t" + r.err + "\f";
        }
        tech_cli_test::write_file(result, report);
        return 0;
    });
    int status = 0;
    ASSERT_TRUE(tech_cli_test::wait_status(pid, static_cast<int>(240000 * slow_factor()), &status));
    const std::string report = tech_cli_test::read_file(result);
    if (WIFEXITED(status) && WEXITSTATUS(status) == fault::kChildSkip) {
        GTEST_SKIP() << report;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    std::size_t from = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t end = report.find('\f', from);
        ASSERT_NE(end, std::string::npos) << report;
        const std::string entry = report.substr(from, end - from);
        from = end + 1;
        EXPECT_EQ(entry.rfind(std::string(c.name) + "\t0\t", 0), 0u) << entry;
        EXPECT_NE(entry.find("; root " + c.root + "; complete"), std::string::npos) << entry;
        EXPECT_NE(entry.find("] " + c.command + ": ok"), std::string::npos) << entry;
        EXPECT_EQ(entry.find("from-link"), std::string::npos) << entry;
        if (c.root != "/run/tech-cli") {
            EXPECT_EQ(entry.find("from-service"), std::string::npos) << entry;
        }
    }
}

}  // namespace
}  // namespace bundle_test
