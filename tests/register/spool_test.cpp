// Spool files and their locks: what is created and how, the exact entries
// appended, the non-waiting lock against another process, and every
// failure with its records.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reg_support.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using namespace reg_test::names;
using reg_test::pid_text;
using tech_cli_test::exists;
using tech_cli_test::mode_of;

struct FileOp {
    const char *what;
    int32_t (*op)();
    const char *name;
};

const FileOp kLockOps[] = {
    {"cmd lock", tech_cli_lock_cmdfile, tech_cli::kCmdLockName},
    {"dump lock", tech_cli_lock_dumpfile, tech_cli::kDumpLockName},
};
const FileOp kOpenOps[] = {
    {"cmd spool", tech_cli_open_cmdfile, tech_cli::kCmdSpoolName},
    {"dump spool", tech_cli_open_dumpfile, tech_cli::kDumpSpoolName},
};

class SpoolTest : public tech_cli_test::TmpdirTest {
  protected:
    void SetUp() override {
        TmpdirTest::SetUp();
        saved_umask_ = umask(022);
    }
    void TearDown() override {
        umask(saved_umask_);
        TmpdirTest::TearDown();
    }

    // Creates the working directory without creating any working file.
    void make_workdir() {
        char buf[512] = {};
        tech_cli_make_tmp_file(tech_cli::kCmdSpoolName, buf, sizeof buf);
        ASSERT_NE(buf[0], '\0');
    }

    std::string open_fail(const std::string &path, const char *err) const {
        return "tech-cli-lib: pid(" + pid_text() + ") open file: " + path + " fail, err: " + err +
               ".\r\n";
    }

  private:
    mode_t saved_umask_ = 0;
};

// In a forked child: tries the lock while the parent holds it. The child's
// exit code says what happened (0: refused with nothing left open).
int try_lock_in_child(int32_t (*lock)(), pid_t *child) {
    *child = fork();
    if (*child == 0) {
        const int before = tech_cli_test::open_fd_count();
        const int32_t fd = lock();
        const int after = tech_cli_test::open_fd_count();
        _exit(fd != -1 ? 1 : (before != after ? 2 : 0));
    }
    return tech_cli_test::wait_child(*child);
}

TEST_F(SpoolTest, LockCreatesAnEmptyLockFileAndRefusesAnotherProcessAtOnce) {
    for (const FileOp &op : kLockOps) {
        SCOPED_TRACE(op.what);
        clear_log();
        const int32_t fd = op.op();
        ASSERT_GE(fd, 0);
        const std::string path = this->path(op.name);
        EXPECT_EQ(mode_of(path), 0640u);  // 0660 less the umask
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
        EXPECT_FALSE(tech_cli_test::nonblocking(fd));  // handed over blocking

        pid_t child = 0;
        EXPECT_EQ(try_lock_in_child(op.op, &child), 0);
        EXPECT_EQ(log_messages(),
                  std::vector<std::string>{"tech-cli-lib: pid(" + std::to_string(child) +
                                           ") lock file: " + path +
                                           " fail, err: Resource temporarily "
                                           "unavailable.\r\n"});

        // Released by closing: now the other process gets it.
        close(fd);
        child = fork();
        if (child == 0) {
            _exit(op.op() >= 0 ? 0 : 1);
        }
        EXPECT_EQ(tech_cli_test::wait_child(child), 0);
        EXPECT_EQ(tech_cli_test::read_file(path), "");  // nothing is ever written to it
    }
}

TEST_F(SpoolTest, OpenCreatesTheSpoolForSynchronousAppending) {
    for (const FileOp &op : kOpenOps) {
        SCOPED_TRACE(op.what);
        const int32_t fd = op.op();
        ASSERT_GE(fd, 0);
        const int flags = fcntl(fd, F_GETFL);
        EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
        EXPECT_EQ(flags & O_APPEND, O_APPEND);
        EXPECT_EQ(flags & O_SYNC, O_SYNC);
        // Opened without blocking (a FIFO cannot hold the open), handed over
        // blocking as the caller expects.
        EXPECT_EQ(flags & O_NONBLOCK, 0);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(mode_of(path(op.name)), 0640u);
        close(fd);
    }
    EXPECT_EQ(log_text(), "");
}

TEST_F(SpoolTest, SymbolicLinksAtTheWorkingPathsAreNotFollowed) {
    make_workdir();
    std::vector<FileOp> ops(std::begin(kLockOps), std::end(kLockOps));
    ops.insert(ops.end(), std::begin(kOpenOps), std::end(kOpenOps));
    for (const FileOp &op : ops) {
        SCOPED_TRACE(op.what);
        clear_log();
        const std::string target = root() + "/target";
        tech_cli_test::write_file(target, "keep");
        ASSERT_EQ(symlink(target.c_str(), path(op.name).c_str()), 0);
        EXPECT_EQ(op.op(), -1);
        EXPECT_EQ(log_messages(), std::vector<std::string>{open_fail(
                                      path(op.name), "Too many levels of symbolic links")});
        EXPECT_EQ(tech_cli_test::read_file(target), "keep");
        unlink(path(op.name).c_str());
    }
}

TEST_F(SpoolTest, WithoutAWorkingDirectoryEveryOpenFailsOnAnEmptyPath) {
    // A regular file where the parent of the working directory belongs.
    tech_cli_test::write_file(root() + "/mng", "");
    std::vector<FileOp> ops(std::begin(kLockOps), std::end(kLockOps));
    ops.insert(ops.end(), std::begin(kOpenOps), std::end(kOpenOps));
    for (const FileOp &op : ops) {
        SCOPED_TRACE(op.what);
        EXPECT_EQ(op.op(), -1);
    }
    // The log cannot be written there either, so nothing is recorded.
    EXPECT_FALSE(exists(path("/mng/tech_support")));
}

TEST_F(SpoolTest, CommandEntriesAreAppendedExactlyAsGiven) {
    // A count of 0 creates the spool and writes nothing.
    EXPECT_EQ(tech_cli_write_cmdfile("ignored", 0), 0);
    ASSERT_TRUE(exists(path(tech_cli::kCmdSpoolName)));
    EXPECT_EQ(mode_of(path(tech_cli::kCmdSpoolName)), 0640u);
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)), "");

    EXPECT_EQ(tech_cli_write_cmdfile("show clock\n", 11), 0);
    // No line feed is added: the next entry continues the line.
    EXPECT_EQ(tech_cli_write_cmdfile("show ", 5), 0);
    EXPECT_EQ(tech_cli_write_cmdfile("version\r\n", 9), 0);
    // Only the given count is taken, NUL bytes included.
    EXPECT_EQ(tech_cli_write_cmdfile("a\0b\nrest", 4), 0);
    EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kCmdSpoolName)),
              std::string("show clock\nshow version\r\na\0b\n", 29));
    EXPECT_EQ(log_text(), "");
}

TEST_F(SpoolTest, DumpEntriesAreThePathUpToItsNulAndOneLineFeed) {
    const std::string p510(510, 'p');
    const std::string p600(600, 'q');
    struct Case {
        const char *what;
        std::string path;
        size_t len;
        std::string entry;
    };
    const Case cases[] = {
        {"ordinary path", "/var/log/a.core", 15, "/var/log/a.core\n"},
        {"empty path", "", 0, "\n"},
        {"length below the string's", "/var/log/b.core", 3, "/var/log/b.core\n"},
        {"length above the string's", "/c", 40, "/c\n"},
        {"510 characters", p510, 510, p510 + "\n"},
        {"longer than 510, short length", p600, 10, std::string(600, 'q').substr(0, 510) + "\n"},
    };
    std::string expected;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tech_cli_write_dumpfile(c.path.c_str(), c.len), 0);
        expected += c.entry;
        EXPECT_EQ(tech_cli_test::read_file(path(tech_cli::kDumpSpoolName)), expected);
    }
    EXPECT_EQ(mode_of(path(tech_cli::kDumpSpoolName)), 0640u);
    EXPECT_EQ(log_text(), "");
}

TEST_F(SpoolTest, DumpEntriesRefusedBeforeAnythingIsOpened) {
    const std::string func = "tech-cli-lib: pid(" + pid_text() + ") tech_cli_write_dumpfile fail, ";
    struct Case {
        const char *what;
        const char *path;
        size_t len;
        std::string record;
    };
    const Case cases[] = {
        {"length 511", "/x.core", 511, func + "dumpfile: [/x.core] is too long.\r\n"},
        {"largest length", "/x.core", SIZE_MAX, func + "dumpfile: [/x.core] is too long.\r\n"},
        {"null path, long length", nullptr, 511, func + "dumpfile: [NULL] is too long.\r\n"},
        {"null path, short length", nullptr, 5, func + "dumpfile is NULL.\r\n"},
        {"null path, length 0", nullptr, 0, func + "dumpfile is NULL.\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_log();
        EXPECT_EQ(tech_cli_write_dumpfile(c.path, c.len), -1);
        EXPECT_EQ(log_messages(), std::vector<std::string>{c.record});
        EXPECT_FALSE(exists(path(tech_cli::kDumpSpoolName)));
    }
}

TEST_F(SpoolTest, AppendReportsASpoolThatCannotBeOpened) {
    make_workdir();
    ASSERT_EQ(mkdir(path(tech_cli::kCmdSpoolName).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path(tech_cli::kDumpSpoolName).c_str(), 0755), 0);
    const std::string pid = pid_text();

    EXPECT_EQ(tech_cli_write_cmdfile("show clock\n", 11), -1);
    EXPECT_EQ(tech_cli_write_dumpfile("/a.core", 7), -1);
    EXPECT_EQ(
        log_messages(),
        (std::vector<std::string>{
            open_fail(path(tech_cli::kCmdSpoolName), "Is a directory"),
            "tech-cli-lib: pid(" + pid + ") tech_cli_write_cmdfile fail, err: Is a directory.\r\n",
            open_fail(path(tech_cli::kDumpSpoolName), "Is a directory"),
            "tech-cli-lib: pid(" + pid + ") tech_cli_write_dumpfile fail, err: Is a directory.\r\n",
        }));
}

// A file-size limit makes the append fail part way: the bytes before the
// limit stay, the loop reports the short write, then the failure.
TEST_F(SpoolTest, AppendReportsAWriteThatFails) {
    struct Case {
        const char *what;
        const char *name;
        int32_t (*append)();
    };
    const Case cases[] = {
        {"cmd", tech_cli::kCmdSpoolName, [] { return tech_cli_write_cmdfile("0123456789", 10); }},
        {"dump", tech_cli::kDumpSpoolName, [] { return tech_cli_write_dumpfile("012345678", 9); }},
    };
    make_workdir();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_log();
        tech_cli_test::write_file(path(c.name), std::string(9995, 'x'));
        const pid_t child = fork();
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{10000, 10000};
            setrlimit(RLIMIT_FSIZE, &limit);
            _exit(c.append() == -1 ? 0 : 1);
        }
        EXPECT_EQ(tech_cli_test::wait_child(child), 0);
        EXPECT_EQ(tech_cli_test::read_file(path(c.name)), std::string(9995, 'x') + "01234");
        const std::string cpid = std::to_string(child);
        EXPECT_EQ(log_messages(),
                  (std::vector<std::string>{
                      "tech-cli-lib: write err ret 5 len 10.\r\n",
                      "tech-cli-lib: pid(" + cpid + ") write file fail, err: File too large.\r\n",
                  }));
    }
}

}  // namespace
