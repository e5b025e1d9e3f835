// Where the bundle cannot be written: a missing output folder, a regular
// file in its place, a full file system. Exit 3, a clear message, and
// nothing left behind.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>

#include <cctype>
#include <random>

#include "../fault/fault_util.h"
#include "bundle_fixture.h"

namespace bundle_test {
namespace {

class OutputTest : public BundleTest {};

TEST_F(OutputTest, NoOutputFolderExitsThree) {
    tech_cli_test::write_file(root() + "/plain", "x");
    for (const std::string &dir : {root() + "/absent", root() + "/plain"}) {
        const ProgramResult r =
            run_bundle({"--cli", runner_, "--output-dir", dir, "--command", "show clock"});
        EXPECT_EQ(r.status, 3) << dir;
        EXPECT_NE(r.err.find("no bundle written"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(dir), std::string::npos) << r.err;
    }
    EXPECT_FALSE(tech_cli_test::exists(root() + "/absent"));
}

// Another run's unfinished archive under the name without a suffix (same
// host, same second) is neither reused nor removed, and costs the run
// nothing.
TEST_F(OutputTest, SameNameInUseIsLeftAlone) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string safe;
    for (const char *p = host; *p != '\0'; ++p) {
        safe +=
            (std::isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '.' || *p == '_')
                ? *p
                : '_';
    }
    std::vector<std::string> planted;
    const time_t now = time(nullptr);
    for (time_t t = now; t < now + 10; ++t) {
        tm parts{};
        gmtime_r(&t, &parts);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
        const std::string name = out_ + "/tech-support-" + safe + "-" + stamp + ".tar.zst";
        planted.push_back(name + ".partial");
        tech_cli_test::write_file(planted.back(), "another run");
        if (t % 2 == 0) {  // a finished one too: that name is taken as well
            planted.push_back(name);
            tech_cli_test::write_file(name, "another run");
        }
    }
    const ProgramResult r = bundle({"--command", "show clock"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string &p : planted) {
        EXPECT_EQ(tech_cli_test::read_file(p), "another run") << p;
    }
}

// A folder too small for even the manifest and the page: what does not fit
// is left out member by member, but the archive itself cannot be finished.
// Commands with long texts of random digits (which compress badly) make
// those members larger than the whole file system.
TEST_F(OutputTest, FullFileSystemExitsThreeAndRemovesThePartial) {
    const std::string fs = root() + "/small";
    const std::string result = root() + "/result";
    const std::string list = root() + "/commands.txt";
    mkdir(fs.c_str(), 0755);
    std::mt19937_64 random(17);
    std::string commands;
    for (int i = 0; i < 30; ++i) {
        commands += "echo ";
        for (int k = 0; k < 10000; ++k) {
            commands += static_cast<char>('0' + random() % 10);
        }
        commands += "\n";
    }
    tech_cli_test::write_file(list, commands);
    // The tmpfs lives in a private mount namespace of a child, which runs
    // the bundle there and reports what it saw.
    const pid_t pid = tech_cli_test::fork_child([&] {
        alarm(static_cast<unsigned>(60 * slow_factor()));
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=64k") != 0) {
            tech_cli_test::write_file(result,
                                      std::string("mount refused: ") + std::strerror(errno));
            return fault::kChildSkip;
        }
        const ProgramResult r = run_bundle(
            {"--cli", runner_, "--output-dir", fs, "--commands-file", list, "--no-redact"});
        std::string names;
        for (const std::string &n : list_dir(fs)) {
            names += n + "\n";
        }
        tech_cli_test::write_file(result, std::to_string(r.status) + "\n" + names + r.err);
        return 0;
    });
    int status = 0;
    ASSERT_TRUE(tech_cli_test::wait_status(pid, static_cast<int>(70000 * slow_factor()), &status));
    const std::string report = tech_cli_test::read_file(result);
    if (WIFEXITED(status) && WEXITSTATUS(status) == fault::kChildSkip) {
        GTEST_SKIP() << report;
    }
    ASSERT_EQ(report.substr(0, 2), "3\n") << report;
    EXPECT_NE(report.find("No space left on device"), std::string::npos) << report;
    EXPECT_EQ(report.find(".partial\n"), std::string::npos) << report;
    EXPECT_EQ(report.find(".tar.zst\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace bundle_test
