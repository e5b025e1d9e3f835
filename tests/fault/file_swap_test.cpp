// Working files swapped for something else behind the library's back: the
// working directory replaced by a regular file, and the debug log, a spool
// or a lock file replaced by a symbolic link to a file elsewhere. The
// library must fail cleanly, never write through a link nor truncate or
// create its target, and say so in its records where the log is reachable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fault_util.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::read_file;
using tech_cli_test::write_file;

const std::string kLoop = fault::err_text(ELOOP);

class FileSwapTest : public tech_cli_test::TmpdirTest {
  protected:
    void make_workdir() {
        char buf[512] = {};
        tech_cli_make_tmp_file("/mng/tech_support/.tech_cli_dbg.txt", buf, sizeof buf);
        ASSERT_NE(buf[0], '\0');
    }
    std::string pid() const { return std::to_string(getpid()); }

    std::string dump_log() const {
        std::string s;
        for (const auto &m : log_messages()) {
            s += "  [" + m + "]\n";
        }
        return s;
    }
};

// --- the working directory is a regular file -------------------------------

struct OccupiedCase {
    const char *name;
    const char *file;  // what is a regular file instead of a directory
    // Whether the working path is still formed: only a missing directory is
    // created, so a file in the working directory's own place passes the
    // existence test and the opens below it fail instead.
    bool path_formed;
};

void PrintTo(const OccupiedCase &c, std::ostream *os) {
    *os << c.name;
}

class OccupiedWorkdirTest : public FileSwapTest,
                            public ::testing::WithParamInterface<OccupiedCase> {};

TEST_P(OccupiedWorkdirTest, EveryOperationFailsAndTheFileIsUntouched) {
    const std::string occupied = root() + GetParam().file;
    if (std::string(GetParam().file) == "/mng/tech_support") {
        ASSERT_EQ(mkdir((root() + "/mng").c_str(), 0777), 0);
    }
    const std::string content = "not a directory\n";
    write_file(occupied, content);

    // When the working directory cannot be made, the caller's buffer is left
    // exactly as it was passed.
    char out[512];
    std::memset(out, '#', sizeof out);
    out[sizeof out - 1] = '\0';
    tech_cli_make_tmp_file("/mng/tech_support/.tech_cmd.txt", out, sizeof out);
    if (GetParam().path_formed) {
        EXPECT_EQ(std::string(out), path("/mng/tech_support/.tech_cmd.txt"));
    } else {
        EXPECT_EQ(std::string(out), std::string(sizeof out - 1, '#'));
    }

    tech_cli_debug("tech-cli-lib: nowhere to go\r\n");
    EXPECT_EQ(tech_reg_diagnostic_cmd("show clock"), -1);
    EXPECT_EQ(tech_reg_dump_file("/var/log/a.core"), -1);
    EXPECT_EQ(tech_cli_lock_cmdfile(), -1);
    EXPECT_EQ(tech_cli_lock_dumpfile(), -1);
    EXPECT_EQ(tech_cli_open_cmdfile(), -1);
    EXPECT_EQ(tech_cli_open_dumpfile(), -1);
    EXPECT_EQ(tech_cli_write_cmdfile("show clock\n", 11), -1);
    EXPECT_EQ(tech_cli_write_dumpfile("/var/log/a.core", 15), -1);

    EXPECT_EQ(read_file(occupied), content);
    struct stat st {};
    ASSERT_EQ(lstat(occupied.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // An empty working path must not turn into a file in the current
    // directory either.
    EXPECT_NE(access(".tech_cmd.txt", F_OK), 0);
    EXPECT_NE(access(".tech_cmd.lock", F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Places, OccupiedWorkdirTest,
                         ::testing::Values(OccupiedCase{"parent", "/mng", false},
                                           OccupiedCase{"workdir", "/mng/tech_support", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- a working file is a symbolic link ------------------------------------

struct LinkCase {
    const char *name;
    const char *file;  // working name replaced by a link
    bool dangling;     // the link's target does not exist
    // Runs what touches the file; returns the registration's result.
    std::function<int()> act;
    int want_rc;
    // Records expected in order, built from (pid, path of the link).
    std::function<std::vector<std::string>(const std::string &, const std::string &)> records;
};

std::vector<std::string> spool_open_failed(const std::string &pid, const std::string &path,
                                           const char *writer) {
    return {"tech-cli-lib: pid(" + pid + ") open file: " + path + " fail, err: " + kLoop + ".\r\n",
            "tech-cli-lib: pid(" + pid + ") " + writer + " fail, err: " + kLoop + ".\r\n"};
}

std::vector<std::string> lock_open_failed(const std::string &pid, const std::string &path,
                                          const char *func, int line) {
    return {"tech-cli-lib: pid(" + pid + ") open file: " + path + " fail, err: " + kLoop + ".\r\n",
            "tech-cli-lib(" + pid + ": ): failed in func: " + func +
                ", line: " + std::to_string(line) + ".\r\n"};
}

const LinkCase kLinkCases[] = {
    {"CmdSpool", "/mng/tech_support/.tech_cmd.txt", false,
     [] { return tech_reg_diagnostic_cmd("show clock"); }, -1,
     [](const std::string &pid, const std::string &path) {
         return spool_open_failed(pid, path, "tech_cli_write_cmdfile");
     }},
    {"CmdSpoolDangling", "/mng/tech_support/.tech_cmd.txt", true,
     [] { return tech_reg_diagnostic_cmd("show clock"); }, -1,
     [](const std::string &pid, const std::string &path) {
         return spool_open_failed(pid, path, "tech_cli_write_cmdfile");
     }},
    {"DumpSpool", "/mng/tech_support/.tech_dump.txt", false,
     [] { return tech_reg_dump_file("/var/log/a.core"); }, -1,
     [](const std::string &pid, const std::string &path) {
         return spool_open_failed(pid, path, "tech_cli_write_dumpfile");
     }},
    {"CmdLock", "/mng/tech_support/.tech_cmd.lock", false,
     [] { return tech_reg_diagnostic_cmd("show clock"); }, -1,
     [](const std::string &pid, const std::string &path) {
         return lock_open_failed(pid, path, "tech_reg_diagnostic_cmd", 582);
     }},
    {"DumpLockDangling", "/mng/tech_support/.tech_dump.lock", true,
     [] { return tech_reg_dump_file("/var/log/a.core"); }, -1,
     [](const std::string &pid, const std::string &path) {
         return lock_open_failed(pid, path, "tech_reg_dump_file", 498);
     }},
};

void PrintTo(const LinkCase &c, std::ostream *os) {
    *os << c.name;
}

class LinkedFileTest : public FileSwapTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkedFileTest, NeitherWrittenThroughNorCreated) {
    const LinkCase &c = GetParam();
    make_workdir();
    ASSERT_EQ(mkdir((root() + "/elsewhere").c_str(), 0777), 0);
    const std::string target = root() + "/elsewhere/target";
    const std::string content = "precious contents\n";
    if (!c.dangling) {
        write_file(target, content);
    }
    const std::string link = path(c.file);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    EXPECT_EQ(c.act(), c.want_rc);

    // The registration's connect record, then what the refused open says.
    const std::string func = std::string(c.file).find("dump") != std::string::npos
                                 ? "tech_reg_dump_file"
                                 : "tech_reg_diagnostic_cmd";
    std::vector<std::string> records = {
        "tech-cli-lib(" + pid() + ": ): (" + func +
        ") tech connect socket fail, err: " + fault::err_text(ENOENT) + ".\r\n"};
    for (const auto &r : c.records(pid(), link)) {
        records.push_back(r);
    }
    EXPECT_EQ(log_messages(), records) << "log:\n" << dump_log();
    if (c.dangling) {
        EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target was created";
    } else {
        EXPECT_EQ(read_file(target), content);
    }
    char back[512] = {};
    ASSERT_GT(readlink(link.c_str(), back, sizeof back - 1), 0) << "the link was replaced";
    EXPECT_EQ(std::string(back), target);
    // A refused spool lock leaves the spool itself unmade.
    if (std::string(c.file).find(".lock") != std::string::npos) {
        const bool cmd = std::string(c.file).find("cmd") != std::string::npos;
        EXPECT_NE(access(path(cmd ? "/mng/tech_support/.tech_cmd.txt"
                                  : "/mng/tech_support/.tech_dump.txt")
                             .c_str(),
                         F_OK),
                  0);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, LinkedFileTest, ::testing::ValuesIn(kLinkCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The direct spool operations refuse the link in the same way.
TEST_F(FileSwapTest, SpoolOperationsRefuseLinks) {
    make_workdir();
    ASSERT_EQ(mkdir((root() + "/elsewhere").c_str(), 0777), 0);
    const std::string target = root() + "/elsewhere/target";
    write_file(target, "precious\n");
    for (const char *name :
         {"/mng/tech_support/.tech_cmd.txt", "/mng/tech_support/.tech_dump.txt",
          "/mng/tech_support/.tech_cmd.lock", "/mng/tech_support/.tech_dump.lock"}) {
        ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0);
    }
    EXPECT_EQ(tech_cli_open_cmdfile(), -1);
    EXPECT_EQ(tech_cli_open_dumpfile(), -1);
    EXPECT_EQ(tech_cli_lock_cmdfile(), -1);
    EXPECT_EQ(tech_cli_lock_dumpfile(), -1);
    EXPECT_EQ(tech_cli_write_cmdfile("show clock\n", 11), -1);
    EXPECT_EQ(tech_cli_write_dumpfile("/var/log/a.core", 15), -1);
    EXPECT_EQ(read_file(target), "precious\n");
    std::vector<std::string> want = {
        "tech-cli-lib: pid(" + pid() + ") open file: " + path("/mng/tech_support/.tech_cmd.txt") +
            " fail, err: " + kLoop + ".\r\n",
        "tech-cli-lib: pid(" + pid() + ") open file: " + path("/mng/tech_support/.tech_dump.txt") +
            " fail, err: " + kLoop + ".\r\n",
        "tech-cli-lib: pid(" + pid() + ") open file: " + path("/mng/tech_support/.tech_cmd.lock") +
            " fail, err: " + kLoop + ".\r\n",
        "tech-cli-lib: pid(" + pid() + ") open file: " + path("/mng/tech_support/.tech_dump.lock") +
            " fail, err: " + kLoop + ".\r\n",
    };
    const std::vector<std::string> writers = {
        "tech-cli-lib: pid(" + pid() + ") open file: " + path("/mng/tech_support/.tech_cmd.txt") +
            " fail, err: " + kLoop + ".\r\n",
        "tech-cli-lib: pid(" + pid() + ") tech_cli_write_cmdfile fail, err: " + kLoop + ".\r\n",
        "tech-cli-lib: pid(" + pid() + ") open file: " + path("/mng/tech_support/.tech_dump.txt") +
            " fail, err: " + kLoop + ".\r\n",
        "tech-cli-lib: pid(" + pid() + ") tech_cli_write_dumpfile fail, err: " + kLoop + ".\r\n",
    };
    want.insert(want.end(), writers.begin(), writers.end());
    EXPECT_EQ(log_messages(), want) << dump_log();
}

// The debug log as a link: records are lost (there is nowhere to say so),
// but a large target is neither appended to nor emptied, a missing target
// is not created, and registrations go on working.
TEST_F(FileSwapTest, LinkedDebugLogIsNeitherWrittenNorTruncated) {
    make_workdir();
    ASSERT_EQ(mkdir((root() + "/elsewhere").c_str(), 0777), 0);
    const std::string big = root() + "/elsewhere/big";
    const std::string missing = root() + "/elsewhere/missing";
    const std::string content(200000, 'p');  // past the size at which a log is emptied
    write_file(big, content);
    const std::string log = path("/mng/tech_support/.tech_cli_dbg.txt");

    for (const std::string &target : {big, missing}) {
        SCOPED_TRACE(target);
        unlink(log.c_str());
        ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
        tech_cli_debug("tech-cli-lib: probe %d\r\n", 1);
        // A registration logs on every step; it still reaches the spool.
        EXPECT_EQ(tech_reg_diagnostic_cmd("show clock"), 0);
        char back[512] = {};
        ASSERT_GT(readlink(log.c_str(), back, sizeof back - 1), 0) << "the link was replaced";
        EXPECT_EQ(std::string(back), target);
    }
    struct stat st {};
    ASSERT_EQ(stat(big.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(content.size()));
    EXPECT_EQ(read_file(big), content);
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << "the link's target was created";
    EXPECT_EQ(read_file(path("/mng/tech_support/.tech_cmd.txt")), "show clock\nshow clock\n");
}

}  // namespace
