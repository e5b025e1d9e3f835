// A pid file that another user owns is refused: its owner could write any
// pid into it for a service manager or script to signal, or hold its lock
// so that the collector never starts. The file is left as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fault_util.h"
#include "test_support.h"

namespace {

using tech_cli_test::ProgramResult;
using tech_cli_test::read_file;
using tech_cli_test::run_program;
using tech_cli_test::write_file;

constexpr uid_t kNobody = 65534;

class PidFileOwnerTest : public tech_cli_test::TmpdirTest {};

TEST_F(PidFileOwnerTest, AnotherUsersPidFileIsRefusedAndLeftAsItWas) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file to another user";
    }
    const std::string pidfile = root() + "/collector.pid";
    const std::string planted = "1\n";
    write_file(pidfile, planted);
    ASSERT_EQ(chown(pidfile.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(pidfile.c_str(), 0666), 0);

    tech_cli_test::ProgramOptions opt;
    opt.timeout_s = 20;
    const ProgramResult p =
        run_program({tech_cli_test::collector_path(), "--pidfile", pidfile}, opt);
    EXPECT_EQ(p.status, 1) << p.err;
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err.find("cannot use the pid file " + pidfile + ": it is owned by uid 65534"),
              std::string::npos)
        << p.err;
    EXPECT_EQ(fault::checksum(read_file(pidfile)), fault::checksum(planted));
}

}  // namespace
