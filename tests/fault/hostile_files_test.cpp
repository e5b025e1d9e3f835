// Hostile things planted at the working files' names, and hostile texts
// handed to the registrations: a FIFO (with and without a reader), a
// directory, a socket or a device where the debug log, a spool or a lock
// file belongs; a second name (hard link) of a file outside the working
// directory; control bytes inside a registered text. Every case runs in a
// child with an alarm, so a call that blocks fails the case instead of
// hanging the suite, and checks the result, the exact records, and that a
// file outside the working directory is unchanged.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "fault_util.h"
#include "runtime/working_names.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::read_file;
using tech_cli_test::write_file;

// Longest a case may take; the calls themselves take milliseconds.
constexpr unsigned kAlarmSeconds = 5;

// What a case's child did: its pid (for the records) and how it ended.
struct ChildRun {
    pid_t pid = -1;
    bool finished = false;
    int status = 0;
};

// Runs act in a child that an alarm ends if a call blocks. The child exits
// with 0 when act returned true.
ChildRun run_bounded(const std::function<bool()> &act) {
    ChildRun run;
    run.pid = tech_cli_test::fork_child([&] {
        alarm(kAlarmSeconds);
        return act() ? 0 : 1;
    });
    run.finished = tech_cli_test::wait_status(run.pid, (kAlarmSeconds + 5) * 1000, &run.status);
    return run;
}

// The working directory, short enough for a socket at every working name,
// and a victim file outside it whose contents must survive every case.
class HostileTest : public tech_cli_test::TmpdirTest {
  protected:
    void SetUp() override {
        TmpdirTest::SetUp();
        short_root_ = std::make_unique<fault::ShortRoot>(root());
        char buf[512] = {};
        tech_cli_make_tmp_file(tech_cli::kDebugLogName, buf, sizeof buf);
        ASSERT_NE(buf[0], '\0');
        ASSERT_EQ(mkdir(wpath("/outside").c_str(), 0777), 0);
        write_file(victim(), std::string(200000, 'v'));  // past the log's limit
        victim_sum_ = fault::checksum(read_file(victim()));
    }
    void TearDown() override {
        TmpdirTest::TearDown();
        short_root_.reset();
    }

    std::string wpath(const std::string &name) const { return short_root_->path(name); }
    std::string victim() const { return wpath("/outside/victim"); }
    std::vector<std::string> records() const {
        return tech_cli_test::log_records(read_file(wpath(tech_cli::kDebugLogName)));
    }

    void expect_victim_unchanged() const {
        const std::string now = read_file(victim());
        EXPECT_EQ(now.size(), 200000u);
        EXPECT_EQ(fault::checksum(now), victim_sum_)
            << "the file outside the working directory changed";
    }

    static void expect_finished(const ChildRun &run) {
        ASSERT_TRUE(run.finished) << "the child did not end";
        ASSERT_TRUE(WIFEXITED(run.status))
            << "a call blocked or crashed: " << tech_cli_test::describe_status(run.status);
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << "a call gave an unexpected result";
    }

  private:
    std::unique_ptr<fault::ShortRoot> short_root_;
    uint64_t victim_sum_ = 0;
};

// Records, built for the child's pid.
std::string connect_fail(pid_t pid, const char *func) {
    return "tech-cli-lib(" + std::to_string(pid) + ": ): (" + func +
           ") tech connect socket fail, err: " + fault::err_text(ENOENT) + ".\r\n";
}
std::string open_fail(pid_t pid, const std::string &path, int err) {
    return "tech-cli-lib: pid(" + std::to_string(pid) + ") open file: " + path +
           " fail, err: " + fault::err_text(err) + ".\r\n";
}
std::string writer_fail(pid_t pid, const char *writer, int err) {
    return "tech-cli-lib: pid(" + std::to_string(pid) + ") " + writer +
           " fail, err: " + fault::err_text(err) + ".\r\n";
}
std::string lock_fail(pid_t pid, const char *func, int line) {
    return "tech-cli-lib(" + std::to_string(pid) + ": ): failed in func: " + func +
           ", line: " + std::to_string(line) + ".\r\n";
}

// --- the working files ------------------------------------------------------

// The record that touch() writes first.
constexpr char kProbe[] = "tech-cli-lib: probe 1\r\n";

enum class Role { kLog, kSpool, kLock };

struct WorkingFile {
    const char *name;
    const char *file;
    Role role;
    bool dump;  // which registration reaches it
};

const WorkingFile kWorkingFiles[] = {
    {"DebugLog", tech_cli::kDebugLogName, Role::kLog, false},
    {"CmdSpool", tech_cli::kCmdSpoolName, Role::kSpool, false},
    {"DumpSpool", tech_cli::kDumpSpoolName, Role::kSpool, true},
    {"CmdLock", tech_cli::kCmdLockName, Role::kLock, false},
    {"DumpLock", tech_cli::kDumpLockName, Role::kLock, true},
};

const char *func_of(const WorkingFile &f) {
    return f.dump ? "tech_reg_dump_file" : "tech_reg_diagnostic_cmd";
}

// The registration that reaches the file, then (for a spool or a lock) the
// exported operation that opens it; true when both gave what they should
// with that file refused (or, for the log, when the registration spooled).
bool touch(const WorkingFile &f) {
    tech_cli_debug("%s", kProbe);
    const int32_t reg =
        f.dump ? tech_reg_dump_file("/var/a.core") : tech_reg_diagnostic_cmd("show a");
    switch (f.role) {
        case Role::kLog:
            return reg == 0;
        case Role::kSpool:
            return reg == -1 && (f.dump ? tech_cli_open_dumpfile() : tech_cli_open_cmdfile()) == -1;
        case Role::kLock:
            return reg == -1 && (f.dump ? tech_cli_lock_dumpfile() : tech_cli_lock_cmdfile()) == -1;
    }
    return false;
}

// What touch() leaves in the log when a spool or lock file is refused.
std::vector<std::string> refusal_records(const WorkingFile &f, pid_t pid, const std::string &path,
                                         int err) {
    if (f.role == Role::kSpool) {
        const char *writer = f.dump ? "tech_cli_write_dumpfile" : "tech_cli_write_cmdfile";
        return {kProbe, connect_fail(pid, func_of(f)), open_fail(pid, path, err),
                writer_fail(pid, writer, err), open_fail(pid, path, err)};
    }
    return {kProbe, connect_fail(pid, func_of(f)), open_fail(pid, path, err),
            lock_fail(pid, func_of(f), f.dump ? 498 : 582), open_fail(pid, path, err)};
}

void PrintTo(const WorkingFile &f, std::ostream *os) {
    *os << f.name;
}

// --- family 1: something other than a regular file at the name -------------

enum class Kind { kFifo, kFifoWithReader, kDirectory, kSocket, kCharDevice };

struct NonRegular {
    const char *name;
    Kind kind;
    int err;  // what the refusal reports
};

const NonRegular kNonRegular[] = {
    {"Fifo", Kind::kFifo, ENXIO},
    {"FifoWithReader", Kind::kFifoWithReader, ENXIO},
    {"Directory", Kind::kDirectory, EISDIR},
    {"Socket", Kind::kSocket, ENXIO},
    {"CharDevice", Kind::kCharDevice, ENXIO},
};

void PrintTo(const NonRegular &k, std::ostream *os) {
    *os << k.name;
}

class NonRegularTest : public HostileTest,
                       public ::testing::WithParamInterface<std::tuple<WorkingFile, NonRegular>> {};

TEST_P(NonRegularTest, RefusedWithoutBlocking) {
    const WorkingFile &f = std::get<0>(GetParam());
    const NonRegular &k = std::get<1>(GetParam());
    const std::string path = wpath(f.file);
    int reader = -1;
    switch (k.kind) {
        case Kind::kFifo:
        case Kind::kFifoWithReader:
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
            if (k.kind == Kind::kFifoWithReader) {
                reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
                ASSERT_GE(reader, 0);
            }
            break;
        case Kind::kDirectory:
            ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
            break;
        case Kind::kSocket: {
            const int s = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            if (path.size() >= sizeof addr.sun_path) {
                GTEST_SKIP() << "the working path is too long for a socket address: " << path;
            }
            std::memcpy(addr.sun_path, path.c_str(), path.size());
            ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
            close(s);  // the name stays
            break;
        }
        case Kind::kCharDevice: {
            // The null device's numbers: writes to it vanish, so a spool
            // there would swallow every registration.
            if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
                GTEST_SKIP() << "mknod of a character device refused: " << fault::err_text(errno);
            }
            struct statvfs vfs {};
            if (statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NODEV) != 0) {
                unlink(path.c_str());
                GTEST_SKIP() << "the test's file system is mounted nodev: devices cannot be opened";
            }
            const int probe = open(path.c_str(), O_RDWR | O_NONBLOCK);
            if (probe < 0) {
                const int err = errno;
                unlink(path.c_str());
                GTEST_SKIP() << "the device cannot be opened here (device cgroup?): "
                             << fault::err_text(err);
            }
            close(probe);
            break;
        }
    }
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);

    const ChildRun run = run_bounded([&f] { return touch(f); });
    expect_finished(run);

    if (f.role != Role::kLog) {
        EXPECT_EQ(records(), refusal_records(f, run.pid, path, k.err));
    } else {
        // The registration still works; only the records are lost.
        EXPECT_EQ(read_file(wpath(tech_cli::kCmdSpoolName)), "show a\n");
    }
    if (f.role == Role::kLock) {
        EXPECT_FALSE(tech_cli_test::exists(
            wpath(f.dump ? tech_cli::kDumpSpoolName : tech_cli::kCmdSpoolName)));
    }
    if (reader >= 0) {
        char byte;
        EXPECT_LE(read(reader, &byte, 1), 0) << "something was written into the FIFO";
        close(reader);
    }
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << "the planted file was replaced";
    expect_victim_unchanged();
    // No device node or FIFO is left behind in the build tree.
    EXPECT_EQ(S_ISDIR(after.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, NonRegularTest,
                         ::testing::Combine(::testing::ValuesIn(kWorkingFiles),
                                            ::testing::ValuesIn(kNonRegular)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    std::get<1>(info.param).name;
                         });

// --- family 2: the name is a second name of a file outside ------------------

class HardLinkTest : public HostileTest, public ::testing::WithParamInterface<WorkingFile> {};

TEST_P(HardLinkTest, NeitherWrittenNorEmptied) {
    const WorkingFile &f = GetParam();
    const std::string path = wpath(f.file);
    ASSERT_EQ(link(victim().c_str(), path.c_str()), 0);

    const ChildRun run = run_bounded([&f] { return touch(f); });
    expect_finished(run);

    if (f.role != Role::kLog) {
        EXPECT_EQ(records(), refusal_records(f, run.pid, path, EMLINK));
    } else {
        EXPECT_EQ(read_file(wpath(tech_cli::kCmdSpoolName)), "show a\n");
    }
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u) << "the second name was replaced";
    expect_victim_unchanged();
}

INSTANTIATE_TEST_SUITE_P(Files, HardLinkTest, ::testing::ValuesIn(kWorkingFiles),
                         [](const auto &info) { return std::string(info.param.name); });

// --- family 3: control bytes in a registered text ---------------------------

struct ControlCase {
    const char *name;
    bool dump;
    std::string text;
    std::string entry;  // the spool line when accepted, "" when refused
    std::string shown;  // how the refusal record shows the text
};

void PrintTo(const ControlCase &c, std::ostream *os) {
    *os << c.name;
}

const ControlCase kControlCases[] = {
    {"CmdInnerLineFeed", false, "show a\nshow b", "", "show a\\nshow b"},
    {"CmdInnerCarriageReturn", false, "show a\rshow b", "", "show a\\rshow b"},
    {"CmdTwoFinalLineFeeds", false, "show a\n\n", "", "show a\\n\\n"},
    {"CmdFinalCrCr", false, "show a\r\r", "", "show a\\r\\r"},
    {"CmdFinalLfCr", false, "show a\n\r", "", "show a\\n\\r"},
    {"CmdEscape", false, "show \x1b]0;owned\x07", "", "show \\x1b]0;owned\\x07"},
    {"CmdDelete", false, "show a\x7f", "", "show a\\x7f"},
    {"CmdFirstByte", false, std::string("\x01show"), "", "\\x01show"},
    {"CmdFinalLineFeed", false, "show a\n", "show a\n", ""},
    {"CmdFinalCrLf", false, "show a\r\n", "show a\n", ""},
    {"CmdFinalCr", false, "show a\r", "show a\n", ""},
    {"CmdTab", false, "show\ta", "show\ta\n", ""},
    {"CmdHighBytes", false, "show \xc3\xa9t\xc3\xa9", "show \xc3\xa9t\xc3\xa9\n", ""},
    {"DumpInnerLineFeed", true, "/var/a.core\n/etc/shadow", "", "/var/a.core\\n/etc/shadow"},
    {"DumpFinalLineFeed", true, "/var/a.core\n", "", "/var/a.core\\n"},
    {"DumpFinalCr", true, "/var/a.core\r", "", "/var/a.core\\r"},
    {"DumpBackspace", true, "/var/a\b.core", "", "/var/a\\x08.core"},
    {"DumpTab", true, "/var/a\tb.core", "/var/a\tb.core\n", ""},
};

class ControlBytesTest : public HostileTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlBytesTest, RefusedUnlessOnlyAFinalLineEnd) {
    const ControlCase &c = GetParam();
    const std::string spool = wpath(c.dump ? tech_cli::kDumpSpoolName : tech_cli::kCmdSpoolName);
    write_file(spool, c.dump ? "/var/before.core\n" : "show before\n");
    const std::string spooled = read_file(spool);

    const bool accepted = !c.entry.empty();
    const ChildRun run = run_bounded([&c, accepted] {
        const int32_t r =
            c.dump ? tech_reg_dump_file(c.text.c_str()) : tech_reg_diagnostic_cmd(c.text.c_str());
        return r == (accepted ? 0 : -1);
    });
    expect_finished(run);

    const char *func = c.dump ? "tech_reg_dump_file" : "tech_reg_diagnostic_cmd";
    const std::string prefix = "tech-cli-lib(" + std::to_string(run.pid) + ": ): ";
    if (accepted) {
        EXPECT_EQ(read_file(spool), spooled + c.entry);
        EXPECT_EQ(records(), std::vector<std::string>{connect_fail(run.pid, func)});
    } else {
        EXPECT_EQ(read_file(spool), spooled) << "a refused text reached the spool";
        const std::string what = c.dump ? "tech reg wrong dump file: " : "tech reg wrong cmd ";
        EXPECT_EQ(records(), std::vector<std::string>{prefix + what + c.shown + ".\r\n"});
    }
    expect_victim_unchanged();
}

INSTANTIATE_TEST_SUITE_P(Texts, ControlBytesTest, ::testing::ValuesIn(kControlCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
