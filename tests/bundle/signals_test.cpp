// The time limit of the whole run and SIGTERM/SIGINT/SIGHUP: a partial bundle that
// says so; a second signal leaves nothing behind. Never a final name for
// an archive that is not whole.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "../fault/fault_util.h"
#include "bundle_fixture.h"

namespace bundle_test {
namespace {

class SignalsTest : public BundleTest {
  protected:
    // Starts tech-bundle in the background with stderr to a file.
    pid_t start(const std::vector<std::string> &extra) { return start_bundle(extra, "stderr", 60); }
    // Waits until the hanging commands have started (their pids are written).
    bool wait_for_pids(std::size_t n) {
        for (int i = 0; i < 200 * slow_factor(); ++i) {
            const std::string pids = tech_cli_test::read_file(root() + "/pids");
            if (static_cast<std::size_t>(std::count(pids.begin(), pids.end(), '\n')) >= n) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // A killed command's process may wait a moment as a zombie for
    // whoever adopted it; that counts as gone.
    static bool ended(int pid) {
        const std::string stat = tech_cli_test::read_file("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t paren = stat.rfind(')');
        return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
    }
    static bool gone(int pid) {
        return tech_cli_test::wait_until([pid] { return ended(pid); }, 2000);
    }
    // Whether any of the hanging commands has ended.
    bool a_hanger_ended() const {
        std::istringstream in(tech_cli_test::read_file(root() + "/pids"));
        int pid = 0;
        while (in >> pid) {
            if (ended(pid)) {
                return true;
            }
        }
        return false;
    }
    void expect_hangers_gone() {
        std::istringstream in(tech_cli_test::read_file(root() + "/pids"));
        int pid = 0;
        while (in >> pid) {
            EXPECT_TRUE(gone(pid)) << pid;
        }
    }
};

TEST_F(SignalsTest, SigtermFinishesAPartialBundle) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        run_tool({"rm", "-rf", out_, root() + "/pids"});
        mkdir(out_.c_str(), 0755);
        const pid_t pid = start({"--jobs", "2", "--command", "show clock", "--command", "hang",
                                 "--command", "hang 2", "--command", "show version"});
        ASSERT_TRUE(wait_for_pids(2)) << tech_cli_test::read_file(root() + "/stderr");
        kill(pid, sig);
        int status = 0;
        ASSERT_TRUE(
            tech_cli_test::wait_status(pid, static_cast<int>(10000 * slow_factor()), &status));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        expect_hangers_gone();
        EXPECT_EQ(list_dir(out_).size(), 2u);  // the archive and its checksum, no .partial
        const Bundle b = open_bundle(find_bundle(out_));
        EXPECT_FALSE(b.manifest["complete"]);
        EXPECT_EQ(b.manifest["reasons"][0], "stopped by a signal");
        const char *want[] = {"ok", "timed-out", "timed-out", "not-run"};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(b.manifest["commands"][i]["status"], want[i]) << i;
        }
        EXPECT_EQ(b.manifest["commands"][3]["transcript_length"], 0);
    }
}

TEST_F(SignalsTest, SecondSignalAbortsAndRemovesThePartial) {
    const pid_t pid = start({"--command", "hang-ignoring-term", "--command", "hang"});
    ASSERT_TRUE(wait_for_pids(2));
    kill(pid, SIGTERM);  // the first asks to finish; the runner ignores SIGTERM
    // Taken once the run has ended the command that does not ignore it: a
    // second signal sent before could merge with the first.
    ASSERT_TRUE(tech_cli_test::wait_until([&] { return a_hanger_ended(); },
                                          static_cast<int>(10000 * slow_factor())));
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(tech_cli_test::wait_status(pid, static_cast<int>(10000 * slow_factor()), &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_TRUE(list_dir(out_).empty());
    expect_hangers_gone();
    EXPECT_NE(tech_cli_test::read_file(root() + "/stderr").find("aborted"), std::string::npos);
}

TEST_F(SignalsTest, GlobalTimeoutEndsRunningAndSkipsTheRest) {
    const ProgramResult r =
        bundle({"--timeout", limit_s(1), "--jobs", "1", "--command", "show clock", "--command",
                "hang", "--command", "show version"});
    EXPECT_EQ(r.status, 1);
    expect_hangers_gone();
    const Bundle b = open_bundle(find_bundle(out_));
    EXPECT_FALSE(b.manifest["complete"]);
    EXPECT_EQ(b.manifest["reasons"][0], "the time limit (--timeout) ran out");
    EXPECT_EQ(command_entry(b, "show clock")["status"], "ok");
    EXPECT_EQ(command_entry(b, "hang")["status"], "timed-out");
    // Ended when the run's 1 s ran out, not at its own limit (60 s): the
    // command's own time in the manifest.
    EXPECT_LT(command_entry(b, "hang")["duration_ms"].get<int>(), 5000 * slow_factor());
    EXPECT_EQ(command_entry(b, "show version")["status"], "not-run");
    EXPECT_EQ(b.manifest["totals"]["commands"]["not-run"], 1);
}

TEST_F(SignalsTest, NoFinalNameWhileTheArchiveIsBeingWritten) {
    const pid_t pid = start({"--command", "hang"});
    ASSERT_TRUE(wait_for_pids(1));
    std::vector<std::string> names = list_dir(out_);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0].find(".tar.zst.partial"), std::string::npos) << names[0];
    EXPECT_EQ(tech_cli_test::mode_of(out_ + "/" + names[0]), 0600u);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(tech_cli_test::wait_status(pid, static_cast<int>(10000 * slow_factor()), &status));
    names = list_dir(out_);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].substr(names[0].size() - 8), ".tar.zst");
    EXPECT_EQ(names[1], names[0] + ".sha256");
}

}  // namespace
}  // namespace bundle_test
