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

}  // namespace
