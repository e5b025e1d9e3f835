// The process id in records is kept once per process, so a forked child
// must not go on printing its parent's id: every record of a child (and of
// its own child) that names a process names the one that wrote it, from
// each of the units that print it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::log_records;
using tech_cli_test::read_file;

class ProcessIdentityTest : public tech_cli_test::TmpdirTest {
  protected:
    // The temporary root of one process of the test, made on the spot.
    std::string process_root(const std::string &name) const {
        const std::string dir = root() + "/" + name;
        mkdir(dir.c_str(), 0755);
        return dir;
    }
};

// Writes one record of each form that carries the process id: start-up,
// the current-business hook, a refused registration, a refused spool
// append and a failed logged open. All go to the debug log below root.
void write_pid_records(const std::string &root, const char *name) {
    setenv("TMPDIR", root.c_str(), 1);
    tech_client_init(name);
    tech_reg_status_func(nullptr);
    tech_reg_diagnostic_cmd("x");
    const std::string too_long(600, 'd');
    tech_cli_write_dumpfile(too_long.c_str(), too_long.size());
    tech_cli_open(nullptr);
}

// The process ids that the debug log below root names, one per record
// that names one.
std::vector<std::string> pids_in_log(const std::string &root) {
    const std::regex named(R"(^tech-cli[-_]lib(?:\((\d+): [^)]*\):|: pid\((\d+)\) ))");
    std::vector<std::string> pids;
    for (const std::string &r :
         log_records(read_file(root + "/mng/tech_support/.tech_cli_dbg.txt"))) {
        std::smatch m;
        if (std::regex_search(r, m, named)) {
            pids.push_back(m[1].matched ? m[1].str() : m[2].str());
        }
    }
    return pids;
}

TEST_F(ProcessIdentityTest, ForkedChildrenRecordTheirOwnPid) {
    // The parent's id is in use (and kept) before the fork.
    tech_reg_status_func(nullptr);
    const std::string parent = std::to_string(getpid());
    ASSERT_EQ(pids_in_log(root()), std::vector<std::string>{parent});

    const std::string child_root = process_root("child");
    const std::string grandchild_root = process_root("grandchild");
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(10);
        write_pid_records(child_root, "child");
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            alarm(10);
            write_pid_records(grandchild_root, "grandchild");
            _exit(0);
        }
        const int status = grandchild > 0 ? tech_cli_test::wait_child(grandchild) : 1;
        tech_cli_test::write_file(grandchild_root + "/pid", std::to_string(grandchild));
        _exit(status);
    }
    ASSERT_EQ(tech_cli_test::wait_child(child), 0);

    const std::string grandchild = read_file(grandchild_root + "/pid");
    const struct {
        const std::string &root;
        std::string pid;
    } processes[] = {{child_root, std::to_string(child)}, {grandchild_root, grandchild}};
    for (const auto &p : processes) {
        SCOPED_TRACE(p.root);
        EXPECT_EQ(pids_in_log(p.root), std::vector<std::string>(5, p.pid))
            << read_file(p.root + "/mng/tech_support/.tech_cli_dbg.txt");
    }
    EXPECT_EQ(pids_in_log(root()), std::vector<std::string>{parent});
}

}  // namespace
