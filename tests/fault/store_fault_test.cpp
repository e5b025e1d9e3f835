// The collector's store under the faults of its life: the file edited in
// place (`sed -i`) or truncated while a collector runs, a torn tail left
// by a killed collector, the cap on its size, the sender of each
// registration and the mode of the files it creates. Real collectors,
// stopped by their pids; real tech-reg runs, also as another user.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "collector_process.h"
#include "fault_util.h"
#include "runtime/working_names.h"
#include "sender.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::CollectorProcess;
using tech_cli_test::count_of;
using tech_cli_test::own_line;
using tech_cli_test::read_file;
using tech_cli_test::run_program;
using tech_cli_test::write_file;

class StoreFaultTest : public tech_cli_test::TmpdirTest {
  protected:
    void make_workdir() {
        char buf[512] = {};
        tech_cli_make_tmp_file(tech_cli::kListenName, buf, sizeof buf);
        ASSERT_NE(buf[0], '\0');
    }
    std::string store_path() const { return path(tech_cli::kStoreName); }
    std::string store() const { return read_file(store_path()); }
    // Waits until the store holds exactly text; true when it did.
    bool store_becomes(const std::string &text) const {
        return tech_cli_test::wait_until([&] { return store() == text; });
    }
    static int reg(const std::string &kind, const std::string &text) {
        return run_program({tech_cli_test::tech_reg_path(), kind, text}).status;
    }
    // Waits until the collector has handled everything sent before: a
    // later client's malformed record is reported only in a round after
    // the one that read and stored the earlier ones, since connections are
    // served in the order they came and each round ends with its flush.
    void settle(const CollectorProcess &c) const {
        const std::size_t seen = count_of(c.errors(), "malformed record");
        {
            tech_cli_test::RawClient probe(path(tech_cli::kListenName));
            ASSERT_TRUE(probe.send(tech_cli_test::record_header(2, 1) + "x"));
            EXPECT_TRUE(probe.closed_by_peer());
        }
        EXPECT_TRUE(tech_cli_test::wait_until(
            [&] { return count_of(c.errors(), "malformed record") > seen; }));
    }
    bool start(CollectorProcess &c, const std::vector<std::string> &args = {}) {
        return c.start(args, collector_test::in_root(root()));
    }
};

// The store changed under a running collector by another program: the
// next registrations are in the file at the store's path, nothing is
// glued to NUL bytes, the lines kept by the edit count as stored (one is
// registered again and not stored twice) and those it removed are stored
// again when registered. One diagnostic per change.
TEST_F(StoreFaultTest, AStoreEditedOrTruncatedWhileRunningIsOpenedAgain) {
    struct Case {
        const char *name;
        std::vector<std::string> edit;  // {"$S"} stands for the store's path
        std::string after_edit;         // the store as the edit leaves it
        std::string expected;           // after registering c, a, b, z
        const char *diagnostic;
    };
    const std::string a = own_line("cmd show a");
    const std::string b = own_line("cmd show b");
    const std::string c = own_line("cmd show c");
    const std::string z = own_line("cmd show z");
    const std::vector<Case> cases = {
        {"sed -i deleting a line",
         {"sed", "-i", "/show a/d", "$S"},
         b,
         b + c + a + z,
         "was replaced"},
        {"sed -i rewriting a line",
         {"sed", "-i", "s/show b/show B/", "$S"},
         a + own_line("cmd show B"),
         a + own_line("cmd show B") + c + b + z,
         "was replaced"},
        {"truncated by the shell",
         {"sh", "-c", ": > \"$1\"", "sh", "$S"},
         "",
         c + a + b + z,
         "was truncated"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        unlink(store_path().c_str());
        make_workdir();
        CollectorProcess collector;
        ASSERT_TRUE(start(collector));
        ASSERT_EQ(reg("cmd", "show a"), 0);
        ASSERT_EQ(reg("cmd", "show b"), 0);
        ASSERT_TRUE(store_becomes(a + b)) << store();
        settle(collector);  // its flush has ended: the edit comes after it

        std::vector<std::string> argv = k.edit;
        for (std::string &arg : argv) {
            if (arg == "$S") {
                arg = store_path();
            }
        }
        const auto edited = run_program(argv);
        ASSERT_EQ(edited.status, 0) << edited.err;
        ASSERT_EQ(store(), k.after_edit);

        for (const char *text : {"show c", "show a", "show b", "show z"}) {
            EXPECT_EQ(reg("cmd", text), 0);
        }
        EXPECT_TRUE(store_becomes(k.expected))
            << store() << collector.errors() << read_file(path(tech_cli::kCmdSpoolName));
        EXPECT_EQ(store().find('\0'), std::string::npos);
        EXPECT_EQ(collector.stop(), 0);
        EXPECT_EQ(count_of(collector.errors(), "opened it again"), 1u) << collector.errors();
        EXPECT_EQ(count_of(collector.errors(), k.diagnostic), 1u) << collector.errors();
        EXPECT_EQ(count_of(collector.errors(), "cannot write store"), 0u) << collector.errors();
    }
}

// A write cut short by a file-size limit leaves part of a line, which the
// failed attempt cuts back at once; the next attempt writes the line whole.
// Once someone else has changed the file (here: truncated it), nothing is
// cut or extended, the file is opened again.
TEST_F(StoreFaultTest, OnlyItsOwnFailedTailIsCutBack) {
    const std::string old = "cmd old\n";
    const std::string line = own_line("cmd show a long registration");
    struct Case {
        const char *name;
        bool truncate_meanwhile;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"left as it was", false, old + line},
        {"truncated meanwhile", true, line},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        make_workdir();
        write_file(store_path(), old);
        const rlimit cap{static_cast<rlim_t>(old.size() + 4), RLIM_INFINITY};
        CollectorProcess collector;
        ASSERT_TRUE(collector.start(
            {}, collector_test::in_root(root(), [cap] { setrlimit(RLIMIT_FSIZE, &cap); })));
        EXPECT_EQ(reg("cmd", "show a long registration"), 0);
        ASSERT_TRUE(tech_cli_test::wait_until([&] {
            return count_of(collector.errors(), "cannot write store") == 1;
        })) << collector.errors();
        // What the limit let through is cut back at once: readers would
        // take a partial last line for a registration.
        ASSERT_EQ(store(), old);
        if (k.truncate_meanwhile) {
            const auto cut = run_program({"sh", "-c", ": > \"$1\"", "sh", store_path()});
            ASSERT_EQ(cut.status, 0) << cut.err;
        }
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ASSERT_EQ(prlimit(collector.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
        EXPECT_TRUE(store_becomes(k.expected)) << store();
        EXPECT_EQ(store().find('\0'), std::string::npos);
        EXPECT_EQ(collector.stop(), 0) << collector.errors();
        EXPECT_EQ(count_of(collector.errors(), "written again"), 1u) << collector.errors();
    }
}

// A collector killed in the middle of a store write leaves a line without
// its line end. It is no registration: the next collector cuts it off, so
// the full text, spooled and sent, is stored once each and the torn text
// nowhere.
TEST_F(StoreFaultTest, ATornTailIsCutAtTheStart) {
    const std::vector<std::string> torn_tails = {
        "cmd show cra",                                // cut inside the text
        "cmd show crash",                              // the whole text, without its line end
        "cmd show crash" + own_line("").substr(0, 3),  // cut inside the sender
    };
    for (const std::string &torn : torn_tails) {
        SCOPED_TRACE(torn);
        make_workdir();
        write_file(store_path(), "cmd old\n" + torn);
        write_file(path(tech_cli::kCmdSpoolName), "show crash\n");
        const auto once = tech_cli_test::run_collector_once(collector_test::in_root(root()));
        EXPECT_EQ(once.status, 0) << once.err;
        EXPECT_EQ(count_of(once.err, "without a line end"), 1u) << once.err;
        EXPECT_EQ(store(), "cmd old\ncmd show crash\n");

        CollectorProcess collector;
        ASSERT_TRUE(start(collector));
        EXPECT_EQ(reg("cmd", "show crash"), 0);
        EXPECT_EQ(reg("cmd", "show crash"), 0);
        EXPECT_EQ(reg("cmd", "show end"), 0);
        EXPECT_TRUE(store_becomes("cmd old\ncmd show crash\n" + own_line("cmd show crash") +
                                  own_line("cmd show end")))
            << store();
        EXPECT_EQ(collector.stop(), 0);
        EXPECT_EQ(count_of(collector.errors(), "without a line end"), 0u) << collector.errors();
    }
}

// Each registration carries its sender's uid and gid from the socket; the
// same text from two users is two registrations, so root's is not hidden
// by another user's. Lines of older collectors and spool entries have no
// sender and deduplicate against each other.
TEST_F(StoreFaultTest, EachRegistrationCarriesItsSender) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to register as another user";
    }
    make_workdir();
    ASSERT_EQ(chmod(root().c_str(), 0755), 0);  // uid 65534 must reach the working directory
    ASSERT_EQ(chmod(workdir().c_str(), 0777), 0);
    write_file(store_path(), "cmd show clock\n");
    write_file(path(tech_cli::kCmdSpoolName), "show clock\nshow spooled\n");
    CollectorProcess collector;
    ASSERT_TRUE(collector.start(
        {}, collector_test::in_root(root(), [] { umask(0); })));  // a socket others may use

    const auto nobody =
        run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     tech_cli_test::tech_reg_path(), "cmd", "show clock"});
    if (nobody.status == 127 || nobody.err.find("setpriv:") != std::string::npos) {
        GTEST_SKIP() << "cannot drop privileges here: " << nobody.err;
    }
    ASSERT_EQ(nobody.status, 0) << nobody.err;
    ASSERT_TRUE(store_becomes("cmd show clock\ncmd show spooled\ncmd show clock\t65534:65534\n"))
        << store();
    EXPECT_EQ(reg("cmd", "show clock"), 0);
    EXPECT_EQ(reg("dump", "/var/x.core"), 0);
    EXPECT_TRUE(store_becomes(
        "cmd show clock\ncmd show spooled\ncmd show clock\t65534:65534\ncmd show clock\t0:0\n"
        "dump /var/x.core\t0:0\n"))
        << store();
    EXPECT_EQ(collector.stop(), 0) << collector.errors();
}

// At the cap new registrations are refused, one diagnostic per episode,
// and their number is named at the stop; a registration already stored is
// no refusal. Once the store has room again (here: truncated), new ones
// are stored.
TEST_F(StoreFaultTest, AtTheCapNewRegistrationsAreRefusedAndCounted) {
    const std::string old = "cmd old 1\ncmd old 2\n";
    const std::string a = own_line("cmd show a");
    struct Case {
        const char *name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"entries", {"--max-store-entries", "3"}},
        // Room for show a, not for show b as well.
        {"bytes", {"--max-store-bytes", std::to_string(old.size() + a.size() + 4)}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        make_workdir();
        write_file(store_path(), old);
        CollectorProcess collector;
        ASSERT_TRUE(start(collector, k.args));
        EXPECT_EQ(reg("cmd", "show a"), 0);
        ASSERT_TRUE(store_becomes(old + a)) << store();
        for (const char *text : {"show b", "show c", "show a"}) {
            EXPECT_EQ(reg("cmd", text), 0);  // sent: the client cannot tell
        }
        settle(collector);
        const auto cut = run_program({"sh", "-c", ": > \"$1\"", "sh", store_path()});
        ASSERT_EQ(cut.status, 0) << cut.err;
        EXPECT_EQ(reg("cmd", "show d"), 0);
        EXPECT_TRUE(store_becomes(own_line("cmd show d"))) << store();
        EXPECT_EQ(collector.stop(), 0);
        const std::string err = collector.errors();
        EXPECT_EQ(count_of(err, "is at its cap"), 1u) << err;
        EXPECT_EQ(count_of(err, "has room again"), 1u) << err;
        EXPECT_EQ(count_of(err, "2 new registrations were refused at the store's cap"), 1u) << err;
    }
}

// A drain at the cap stores what fits and leaves the spool as it is, so
// that the entries the store refused wait there instead of being lost.
TEST_F(StoreFaultTest, ADrainAtTheCapLeavesTheSpool) {
    make_workdir();
    const std::string spool = "show x\nshow y\n";
    write_file(store_path(), "cmd old 1\ncmd old 2\n");
    write_file(path(tech_cli::kCmdSpoolName), spool);
    tech_cli_test::ProgramOptions opt;
    opt.env = {{"TMPDIR", root()}};
    opt.timeout_s = 60;
    const auto once =
        run_program({tech_cli_test::collector_path(), "--once", "--max-store-entries", "3"}, opt);
    EXPECT_EQ(once.status, 1) << once.err;
    EXPECT_EQ(count_of(once.err, "is at its cap"), 1u) << once.err;
    EXPECT_EQ(count_of(once.err, "left as it is"), 1u) << once.err;
    EXPECT_EQ(store(), "cmd old 1\ncmd old 2\ncmd show x\n");
    EXPECT_EQ(read_file(path(tech_cli::kCmdSpoolName)), spool);
}

// The collector's own files are for owner and group only, whatever the
// umask lets through.
TEST_F(StoreFaultTest, ItsFilesAreCreatedForOwnerAndGroupOnly) {
    make_workdir();
    CollectorProcess collector;
    ASSERT_TRUE(collector.start({}, collector_test::in_root(root(), [] { umask(0); })));
    EXPECT_EQ(collector.stop(), 0);
    for (const char *name :
         {tech_cli::kStoreName, tech_cli::kCmdLockName, tech_cli::kDumpLockName}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tech_cli_test::mode_of(path(name)) & 07777, 0660u);
    }
}

}  // namespace
