// Working paths below TMPDIR and the debug log.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::exists;
using tech_cli_test::mode_of;
using tech_cli_test::read_file;
using tech_cli_test::write_file;

// The names begin with a slash, so a test gets the expected path by plain concatenation, root() +
// name. Tests pick entries by index, so the order matters: 1 is used for the length limits and 0
// for most of the rest.
constexpr const char *kNames[] = {
    "/mng/tech_support/.tech_cmd_path",    "/mng/tech_support/.tech_listen",
    "/mng/tech_support/.tech_cmd.lock",    "/mng/tech_support/.tech_cmd.txt",
    "/mng/tech_support/.tech_dump.lock",   "/mng/tech_support/.tech_dump.txt",
    "/mng/tech_support/.tech_cli_dbg.txt",
};
constexpr const char kLogName[] = "/mng/tech_support/.tech_cli_dbg.txt";

bool is_dir(const std::string &p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Calls tech_cli_make_tmp_file into a buffer pre-filled with a marker, so
// that "untouched" can be told from "cleared".
std::string make_path(const char *name, int32_t size = 512) {
    // The buffer is 64 bytes larger than the size passed on, and its last byte is NUL, so the
    // string built below ends even if the call writes nothing. A negative size counts as 0 here
    // but is passed on as it is.
    std::vector<char> out(static_cast<std::size_t>(size > 0 ? size : 0) + 64, '#');
    out[out.size() - 1] = '\0';
    tech_cli_make_tmp_file(name, out.data(), size);
    return std::string(out.data());
}

// What make_path returns when the call wrote nothing: the 64 spare bytes less the NUL. Size 512
// gives 575 markers, sizes 0 and -5 give 63.
std::string untouched(int32_t size = 512) {
    return std::string(static_cast<std::size_t>(size > 0 ? size : 0) + 63, '#');
}

// Creates nested directories below base so that the resulting path is
// exactly total characters long; returns it.
std::string dir_of_length(const std::string &base, std::size_t total) {
    std::string p = base;
    // base must be of exactly total characters, or at least two shorter. With one character to go
    // only a bare "/" would fit, and the mkdir would fail on the directory that already exists.
    while (p.size() < total) {
        // Components stay at 200 characters because Linux file systems commonly limit a name to
        // 255. The 1 taken off is for the slash.
        std::size_t part = std::min<std::size_t>(200, total - p.size() - 1);
        // With 202 characters to go, part starts as 200 and one character would remain. Taking 199
        // leaves two, which the next round fills with "/d".
        if (total - p.size() - 1 - part == 1) {
            --part;  // leave room for a following "/x" rather than a bare "/"
        }
        p += "/" + std::string(part, 'd');
        EXPECT_EQ(::mkdir(p.c_str(), 0777), 0) << p.size();
    }
    EXPECT_EQ(p.size(), total);
    return p;
}

// Runs fn in a forked child; returns its exit status, or 128 + signal.
int in_child(const std::function<int()> &fn) {
    return tech_cli_test::wait_child(tech_cli_test::fork_child(fn));
}

// ctime_r gives text such as "Thu Jan  1 00:00:00 1970\n". Skipping the four characters of the
// weekday and taking 16 yields "Jan  1 00:00:00 " with its trailing space, which is the prefix of
// a log record.
std::string stamp_of(std::time_t t) {
    char text[32] = {};
    ::ctime_r(&t, text);
    return std::string(text + 4, 16);
}

// The umask belongs to the whole process, so it is put back in the destructor, which also runs
// when an ASSERT leaves the test early.
class UmaskGuard {
  public:
    explicit UmaskGuard(mode_t m) : saved_(::umask(m)) {}
    ~UmaskGuard() { ::umask(saved_); }

  private:
    mode_t saved_;
};

class WorkingPathTest : public tech_cli_test::TmpdirTest {};
class DebugLogTest : public tech_cli_test::TmpdirTest {
  protected:
    std::string log_path() const { return path(kLogName); }
};

TEST_F(WorkingPathTest, EveryNameIsJoinedToTheRootAndBothDirectoriesAreCreated) {
    // With no mask bits the modes seen below are those the call asks for.
    UmaskGuard mask(0);
    for (const char *name : kNames) {
        EXPECT_EQ(make_path(name), root() + name);
    }
    EXPECT_TRUE(is_dir(root() + "/mng"));
    EXPECT_TRUE(is_dir(workdir()));
    EXPECT_EQ(mode_of(root() + "/mng"), 0777u);
    EXPECT_EQ(mode_of(workdir()), 0777u);
    // Only the directories are made; the named file is neither created nor tested.
    EXPECT_FALSE(exists(path(kNames[0])));
}

TEST_F(WorkingPathTest, DirectoriesFollowTheUmask) {
    // 0777 less 027 leaves 0750, so the call does not force its mode with a later chmod.
    UmaskGuard mask(027);
    EXPECT_EQ(make_path(kNames[0]), root() + kNames[0]);
    EXPECT_EQ(mode_of(root() + "/mng"), 0750u);
    EXPECT_EQ(mode_of(workdir()), 0750u);
}

TEST_F(WorkingPathTest, RootIsReadAtEveryCall) {
    EXPECT_EQ(make_path(kNames[1]), root() + kNames[1]);
    const std::string other = root() + "/other";
    ASSERT_EQ(::mkdir(other.c_str(), 0777), 0);
    ::setenv("TMPDIR", other.c_str(), 1);
    EXPECT_EQ(make_path(kNames[1]), other + kNames[1]);
    EXPECT_TRUE(is_dir(other + "/mng/tech_support"));
    // Used unchanged: a trailing slash stays.
    ::setenv("TMPDIR", (other + "/").c_str(), 1);
    // The result holds two slashes in a row, one from TMPDIR and one from the name. The system
    // resolves them as one, but the text is expected to keep both.
    EXPECT_EQ(make_path(kNames[1]), other + "/" + kNames[1]);
}

// The unset and empty roots name places outside the test's tree ("/tmp" and
// "/"), so the child confines itself to the test's root first.
TEST_F(WorkingPathTest, UnsetAndEmptyRoots) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs chroot";
    }
    const std::string jail = root();
    // chroot and the changes to TMPDIR stay in the child, so the parent's view of the file system
    // is unaffected. The exit codes name the stage that failed: 10 for the jail, 11 for the unset
    // root, 12 for the empty one.
    const int rc = in_child([&] {
        if (::chroot(jail.c_str()) != 0 || ::chdir("/") != 0 || ::mkdir("/tmp", 0777) != 0) {
            return 10;
        }
        ::unsetenv("TMPDIR");
        char out[512] = {};
        tech_cli_make_tmp_file(kNames[0], out, sizeof out);
        if (std::string(out) != std::string("/tmp") + kNames[0] ||
            !is_dir("/tmp/mng/tech_support")) {
            return 11;
        }
        ::setenv("TMPDIR", "", 1);
        // Clears the first path, so that the second check cannot be met by what the earlier call
        // left behind.
        std::memset(out, 0, sizeof out);
        tech_cli_make_tmp_file(kNames[0], out, sizeof out);
        // An empty root adds nothing, so the result is the name itself, an absolute path. That
        // differs from the unset case, which falls back to "/tmp".
        if (std::string(out) != kNames[0] || !is_dir("/mng/tech_support")) {
            return 12;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(WorkingPathTest, FileWhereTheParentBelongsLeavesOutputUntouched) {
    // A regular file takes the name of the first directory, so nothing can be made below it. The
    // caller learns this from errno and from the unchanged buffer, as the function returns
    // nothing.
    write_file(root() + "/mng", "not a directory");
    errno = 0;
    EXPECT_EQ(make_path(kNames[0]), untouched());
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(WorkingPathTest, ParentWithoutWorkingDirectoryGetsOnlyTheMissingOne) {
    // Mode 0700 differs from the 0777 a new directory is asked for, so the check at the end would
    // notice if the existing parent were replaced or its mode changed.
    ASSERT_EQ(::mkdir((root() + "/mng").c_str(), 0700), 0);
    EXPECT_EQ(make_path(kNames[3]), root() + kNames[3]);
    EXPECT_TRUE(is_dir(workdir()));
    EXPECT_EQ(mode_of(root() + "/mng"), 0700u);
}

TEST_F(WorkingPathTest, SucceedingCallKeepsErrno) {
    // EDOM is an error of mathematical functions that file calls do not set, so finding it
    // afterwards shows that errno was kept.
    errno = EDOM;  // the existence tests fail with ENOENT on the way
    EXPECT_EQ(make_path(kNames[2]), root() + kNames[2]);
    EXPECT_EQ(errno, EDOM);
}

TEST_F(WorkingPathTest, BadArgumentsLeaveOutputUntouched) {
    EXPECT_EQ(make_path(nullptr), untouched());
    EXPECT_EQ(make_path(kNames[0], 0), untouched(0));
    EXPECT_EQ(make_path(kNames[0], -5), untouched(-5));
    tech_cli_make_tmp_file(kNames[0], nullptr, 512);  // must not crash
    // Bad arguments are turned away before the directories are made, so such calls leave no trace
    // on disk.
    EXPECT_FALSE(exists(root() + "/mng"));
}

// The root with the working directory must fit 511 characters, and the root
// with the name the output size less one; one character more is refused
// before anything is created.
TEST_F(WorkingPathTest, LengthLimitsAreExact) {
    struct Case {
        std::size_t root_length;
        const char *name;
        int32_t size;
        bool fits;
    };
    const std::size_t log_len = std::strlen(kLogName);  // 35, the longest name
    // The first pair tests the path against a 512-byte buffer, the second the 17-character
    // "/mng/tech_support" against 511 while 1024 bytes leave ample room, and the third a small
    // buffer: 100 + 30 characters need 131 bytes with the NUL, and 130 are refused.
    const Case cases[] = {
        {511 - log_len, kLogName, 512, true},  // 476: path of 511 characters
        {512 - log_len, kLogName, 512, false},
        {494, kNames[1], 1024, true},  // root + "/mng/tech_support" is 511
        {495, kNames[1], 1024, false},
        {100, kNames[1], static_cast<int32_t>(100 + std::strlen(kNames[1]) + 1), true},
        {100, kNames[1], static_cast<int32_t>(100 + std::strlen(kNames[1])), false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("case " + std::to_string(n));
        // Each case gets a base of its own. In a shared one, directories made by a case that fits
        // would spoil the check that a refused case created nothing.
        const std::string base = root() + "/c" + std::to_string(n++);
        ASSERT_EQ(::mkdir(base.c_str(), 0777), 0);
        const std::string tmp = dir_of_length(base, c.root_length);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        const std::string got = make_path(c.name, c.size);
        if (c.fits) {
            EXPECT_EQ(got, tmp + c.name);
            EXPECT_TRUE(is_dir(tmp + "/mng/tech_support"));
        } else {
            EXPECT_EQ(got, untouched(c.size));
            EXPECT_FALSE(exists(tmp + "/mng"));
        }
    }
}

TEST_F(WorkingPathTest, NoByteWrittenPastTheSize) {
    const std::string expected = root() + kNames[0];
    // The tightest size that fits: the characters of the path and one byte for the NUL. Eight
    // marker bytes follow, and an overrun would change them.
    const auto size = static_cast<int32_t>(expected.size() + 1);
    std::vector<char> out(static_cast<std::size_t>(size) + 8, '#');
    tech_cli_make_tmp_file(kNames[0], out.data(), size);
    EXPECT_EQ(std::string(out.data()), expected);
    EXPECT_EQ(std::string(out.data() + size, 8), std::string(8, '#'));
}

TEST_F(DebugLogTest, RecordIsTimeStampAndMessage) {
    // The second may turn during the call, so the clock is read on both sides and either stamp is
    // accepted.
    const std::time_t before = std::time(nullptr);
    tech_cli_debug("tech-cli-lib: value %d, text %s.\r\n", 42, "abc");
    const std::time_t after = std::time(nullptr);
    const std::string text = read_file(log_path());
    const std::string message = "tech-cli-lib: value 42, text abc.\r\n";
    ASSERT_EQ(text.size(), 16 + message.size());
    const std::string stamp = text.substr(0, 16);
    EXPECT_TRUE(stamp == stamp_of(before) || stamp == stamp_of(after)) << stamp;
    EXPECT_EQ(text.substr(16), message);

    // The second call shows that records are appended: the first message must still be there.
    tech_cli_debug("second\n");
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{"tech-cli-lib: value 42, text abc.\r\n", "second\n"}));
}

TEST_F(DebugLogTest, MessagesAreCutAt495Characters) {
    struct Case {
        std::size_t length;
        std::size_t record;
    };
    // A record is a 16-byte stamp and at most 495 bytes of message, 511 in all. Length 494 gives
    // 510, and from 495 on the size stays at 511. An empty message still leaves its stamp.
    for (const Case c :
         {Case{0, 16}, Case{494, 510}, Case{495, 511}, Case{496, 511}, Case{600, 511}}) {
        SCOPED_TRACE(c.length);
        clear_log();
        std::string message;
        for (std::size_t i = 0; i < c.length; ++i) {
            // Running through the alphabet ties each character to its position, so a message that
            // was shifted or cut at the wrong place does not compare equal.
            message += static_cast<char>('a' + i % 26);
        }
        tech_cli_debug("%s", message.c_str());
        const std::string text = read_file(log_path());
        ASSERT_EQ(text.size(), c.record);
        EXPECT_TRUE(tech_cli_test::is_time_stamp(text.substr(0, 16)));
        EXPECT_EQ(text.substr(16), message.substr(0, 495));
    }
}

// A message cut at 495 characters still ends with its format's line end,
// moved up into the 495: the next record starts a line of its own. Exact
// at the boundary: 495 characters are kept whole, 496 are cut.
TEST_F(DebugLogTest, CutMessageKeepsTheLineEndOfItsFormat) {
    struct Case {
        const char *format;
        const char *line_end;
        std::size_t length;  // of the formatted message, line end included
    };
    // With "%s\r\n" and length 496, the first 493 characters are kept and "\r\n" follows. With
    // "%s.\n" and length 497, the first 494 are kept and "\n" follows, so the full stop is lost:
    // only the line end is moved up, not the whole tail of the format.
    const Case cases[] = {
        {"%s\r\n", "\r\n", 494}, {"%s\r\n", "\r\n", 495}, {"%s\r\n", "\r\n", 496},
        {"%s\r\n", "\r\n", 502}, {"%s\r\n", "\r\n", 511}, {"%s\n", "\n", 495},
        {"%s\n", "\n", 496},     {"%s\n", "\n", 600},     {"%s.\n", "\n", 497},
        {"%s", "", 496},  // no line end to keep: cut as before
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.length));
        clear_log();
        const std::string end = c.line_end;
        // Relies on each format in the table starting with "%s", the two characters skipped here.
        const std::string tail = std::string(c.format).substr(2);  // what follows the %s
        std::string text;
        // The tail is added on the left rather than taken off c.length, because an unsigned
        // difference would wrap if the tail were the longer one.
        for (std::size_t i = 0; i + tail.size() < c.length; ++i) {
            text += static_cast<char>('a' + i % 26);
        }
        const std::string message = text + tail;
        ASSERT_EQ(message.size(), c.length);
        tech_cli_debug(c.format, text.c_str());
        tech_cli_debug("next\r\n");
        const std::string want =
            message.size() <= 495 ? message : message.substr(0, 495 - end.size()) + end;
        const std::string log = read_file(log_path());
        // Two stamps of 16, the wanted message and the six bytes of "next\r\n".
        ASSERT_EQ(log.size(), 16 + want.size() + 16 + 6);
        EXPECT_EQ(log.substr(16, want.size()), want);
        EXPECT_TRUE(tech_cli_test::is_time_stamp(log.substr(16 + want.size(), 16)));
        // Without a line end both records stand on one line, so for that row the byte positions
        // checked above have to do.
        if (!end.empty()) {
            EXPECT_EQ(log_messages(), (std::vector<std::string>{want, "next\r\n"}));
        }
    }
}

TEST_F(DebugLogTest, LogIsEmptiedOnlyPast131072Bytes) {
    tech_cli_debug("create\n");  // makes the directories
    // The size that counts is the one found before the write: a log of 131071 bytes grows to
    // 131092 with this record and is still kept whole.
    for (const std::size_t size : {std::size_t{131071}, std::size_t{131072}}) {
        write_file(log_path(), std::string(size, 'o'));
        tech_cli_debug("kept\n");
        const std::string text = read_file(log_path());
        ASSERT_EQ(text.size(), size + 16 + 5);
        EXPECT_EQ(text.substr(size + 16), "kept\n");
    }
    // One byte over the limit: the old content goes and the new record is not lost with it, so the
    // log holds just "fresh".
    write_file(log_path(), std::string(131073, 'o'));
    tech_cli_debug("fresh\n");
    EXPECT_EQ(log_messages(), std::vector<std::string>{"fresh\n"});
}

TEST_F(DebugLogTest, LogFileFollowsTheUmask) {
    // 0660 less 022 is 0640. The mode is applied only when the file is created, so the log is
    // unlinked before the second call, which has no mask and gets the full 0660.
    UmaskGuard mask(022);
    tech_cli_debug("x\n");
    EXPECT_EQ(mode_of(log_path()), 0640u);
    ::unlink(log_path().c_str());
    ::umask(0);
    tech_cli_debug("x\n");
    EXPECT_EQ(mode_of(log_path()), 0660u);
}

TEST_F(DebugLogTest, UnwritableWorkingDirectoryLosesRecordsSilently) {
    // A file in the place of the first directory means that no log path can be made. The call must
    // neither report this through errno nor write into that file.
    write_file(root() + "/mng", "");
    errno = EDOM;
    tech_cli_debug("lost %d\n", 1);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(read_file(root() + "/mng"), "");

    // A directory in the log's place: the open fails, the record is lost.
    ::unlink((root() + "/mng").c_str());
    ASSERT_EQ(::mkdir((root() + "/mng").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(workdir().c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(log_path().c_str(), 0777), 0);
    tech_cli_debug("lost %d\n", 2);
    EXPECT_TRUE(is_dir(log_path()));
}

TEST_F(DebugLogTest, SymlinkInTheLogsPlaceIsNotFollowed) {
    // Lets the library make the directories, so that only the log itself has to be replaced by the
    // link.
    tech_cli_debug("create\n");
    ::unlink(log_path().c_str());
    const std::string target = root() + "/elsewhere";
    // The target exists and is empty, so a write that followed the link would show up in it.
    write_file(target, "");
    ASSERT_EQ(::symlink(target.c_str(), log_path().c_str()), 0);
    tech_cli_debug("redirected?\n");
    EXPECT_EQ(read_file(target), "");
}

TEST_F(DebugLogTest, ErrnoSurvivesALogCall) {
    errno = ENOSPC;
    // strerror reads errno before the call starts, so the message names ENOSPC whatever the
    // logging does later. The check below covers what the caller finds in errno after it.
    tech_cli_debug("err: %s\n", std::strerror(errno));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(log_messages(),
              std::vector<std::string>{std::string("err: ") + std::strerror(ENOSPC) + "\n"});
}

TEST_F(DebugLogTest, NullFormatWritesNothing) {
    tech_cli_debug(nullptr);
    // The log is not even created, so a null format is turned away before the open.
    EXPECT_FALSE(exists(log_path()));
}

// Records of concurrent threads and processes land whole, one per write.
TEST_F(DebugLogTest, ConcurrentWritersNeverMixRecords) {
    constexpr int kThreads = 4;
    constexpr int kProcesses = 2;
    constexpr int kEach = 50;
    std::vector<pid_t> children;
    // The children are forked before the threads start. A fork copies only the calling thread, and
    // a lock held by another one at that moment would stay locked in the child.
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child logs and leaves through _exit, so it does not run the rest of the test or
            // the parent's exit handlers a second time.
            for (int i = 0; i < kEach; ++i) {
                tech_cli_debug("process %d record %d\r\n", p, i);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                tech_cli_debug("thread %d record %d\r\n", t, i);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    for (const pid_t pid : children) {
        // Only a child that hangs is caught here. Records missing for another reason show up in
        // the count below.
        ASSERT_NE(tech_cli_test::wait_child(pid), tech_cli_test::kTimedOut);
    }
    const std::vector<std::string> messages = log_messages();
    // Four threads and two processes with 50 records each make 300.
    ASSERT_EQ(messages.size(), static_cast<std::size_t>((kThreads + kProcesses) * kEach));
    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            expected.push_back("thread " + std::to_string(t) + " record " + std::to_string(i) +
                               "\r\n");
        }
    }
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kEach; ++i) {
            expected.push_back("process " + std::to_string(p) + " record " + std::to_string(i) +
                               "\r\n");
        }
    }
    // The order among writers is not fixed, so both lists are sorted. As each text names its
    // writer and index, equal lists mean that no record was lost, doubled or torn.
    std::vector<std::string> sorted = messages;
    std::sort(sorted.begin(), sorted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
}

}  // namespace
