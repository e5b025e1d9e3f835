// The working files are opened as the library and the collector open them,
// and a refused one is named with what sits at its name; the spool lock is
// waited for within a bound, and a stop signal ends the wait.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "bundle_fixture.h"
#include "lock_holder.h"

namespace bundle_test {
namespace {

class WorkingFilesTest : public BundleTest {
  protected:
    std::string reasons_of_bundle() const {
        return open_bundle(find_bundle(out_)).manifest["reasons"].dump();
    }
};

// What sits at the store's or a spool's name is said in words, beside the
// system's error where that is all it would say.
TEST_F(WorkingFilesTest, RefusedWorkingFileIsNamedByWhatItIs) {
    const std::string victim = root() + "/victim";
    tech_cli_test::write_file(victim, "cmd show secret\n");
    // what: the reason given for leaving its registrations out; the copy
    // of the working file itself is refused by the same rule.
    struct Case {
        const char *name;
        const char *what;
        const char *copy_status;
        const char *copy_detail;
        std::function<int(const std::string &)> plant;
    };
    const Case cases[] = {
        {"/.tech_collected.txt", "it is a FIFO", "not-regular", "it is a FIFO",
         [](const std::string &p) { return mkfifo(p.c_str(), 0600); }},
        {"/.tech_cmd.txt", "it is a directory", "not-regular", "it is a directory",
         [](const std::string &p) { return mkdir(p.c_str(), 0700); }},
        {"/.tech_dump.txt", "it has 2 links (Too many links)", "unreadable", "it has 2 links",
         [&](const std::string &p) { return link(victim.c_str(), p.c_str()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_tool({"rm", "-rf", out_, workdir() + c.name});
        mkdir(out_.c_str(), 0755);
        ASSERT_EQ(c.plant(workdir() + c.name), 0);
        const ProgramResult r = bundle({"--command", "show clock"});
        EXPECT_EQ(r.status, 1) << r.err;
        const Bundle b = open_bundle(find_bundle(out_));
        const std::string reasons = b.manifest["reasons"].dump();
        EXPECT_NE(reasons.find(std::string("cannot read ") + workdir() + c.name + ": " + c.what),
                  std::string::npos)
            << reasons;
        bool listed = false;
        for (const json &w : b.manifest["working"]) {
            if (w["path"] == workdir() + c.name) {
                listed = true;
                EXPECT_EQ(w["status"], c.copy_status);
                EXPECT_EQ(w["detail"], c.copy_detail);
            }
        }
        EXPECT_TRUE(listed) << b.manifest["working"].dump();
        run_tool({"rm", "-rf", workdir() + c.name});
    }
}

// A lock held past the wait leaves the spool out and says how long it was
// waited for.
TEST_F(WorkingFilesTest, BusySpoolLockSaysHowLongItWasWaitedFor) {
    write_cmd_spool("show clock\n");
    tech_cli_test::LockHolder holder;
    ASSERT_TRUE(holder.hold());
    const ProgramResult r = bundle({"--command", "show version"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string reasons = reasons_of_bundle();
    EXPECT_NE(
        reasons.find("cannot lock " + workdir() + "/.tech_cmd.lock: still locked after 2000 ms; " +
                     workdir() + "/.tech_cmd.txt left out"),
        std::string::npos)
        << reasons;
}

// A stop signal while the lock is waited for ends the wait at once: the
// bundle is finished with the spool left out for that reason.
TEST_F(WorkingFilesTest, StopSignalEndsTheSpoolLockWait) {
    write_cmd_spool("show clock\n");
    tech_cli_test::LockHolder holder;
    ASSERT_TRUE(holder.hold());
    const pid_t pid = start_bundle({"--command", "show version"}, "stderr", 60);
    const std::string lock = workdir() + "/.tech_cmd.lock";
    // It has the lock file open: it is waiting now.
    ASSERT_TRUE(tech_cli_test::wait_until([&] { return read_offset(pid, lock) >= 0; },
                                          static_cast<int>(20000 * slow_factor())))
        << "tech-bundle never opened the lock file";
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(tech_cli_test::wait_status(pid, static_cast<int>(20000 * slow_factor()), &status));
    ASSERT_TRUE(WIFEXITED(status)) << tech_cli_test::read_file(root() + "/stderr");
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string reasons = reasons_of_bundle();
    EXPECT_NE(reasons.find("/.tech_cmd.lock: the run was stopped; "), std::string::npos) << reasons;
}

}  // namespace
}  // namespace bundle_test
