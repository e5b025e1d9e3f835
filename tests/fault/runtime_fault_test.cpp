// Runtime faults made for real: something other than a socket under the
// name a long listening path is cut to, and processes started set-user-ID,
// set-group-ID or with file capabilities, each asking for its working root.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include "fault_util.h"
#include "tech_cli.h"
#include "test_support.h"

#ifndef TMPDIR_PROBE
#define TMPDIR_PROBE ""
#endif

namespace {

using tech_cli_test::read_file;
using tech_cli_test::write_file;

constexpr std::size_t kMaxSocketPath = 107;
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct stat lstat_of(const std::string &p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p << ": " << std::strerror(errno);
    return st;
}

// Runs fn in a child with an alarm; its exit code, or -1 when it did not
// finish in time (it is killed by its pid) or died of a signal.
int run_bounded(const std::function<int()> &fn, int seconds = 5) {
    const pid_t pid = tech_cli_test::fork_child([&] {
        alarm(static_cast<unsigned>(seconds));
        return fn();
    });
    int status = 0;
    if (pid < 0 || !tech_cli_test::wait_status(pid, (seconds + 1) * 1000, &status) ||
        !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// --- what sits under the cut name of a long listening path -----------------

struct CutNameCase {
    const char *name;
    // Puts something at cut; victim is a file outside the directory that the
    // listening path names.
    void (*place)(const std::string &cut, const std::string &victim);
    mode_t kind;   // S_IFREG, S_IFDIR, ...: what must still be there
    bool listens;  // only a socket under the cut name is replaced
};

void PrintTo(const CutNameCase &c, std::ostream *os) {
    *os << c.name;
}

void stale_socket(const std::string &cut, const std::string &) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, cut.data(), cut.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::close(fd);  // nobody listens: a crashed listener's leftover
}

const CutNameCase kCutNameCases[] = {
    {"regular file", [](const std::string &cut, const std::string &) { write_file(cut, "mine\n"); },
     S_IFREG, false},
    {"hard link to a file elsewhere",
     [](const std::string &cut, const std::string &victim) {
         ASSERT_EQ(::link(victim.c_str(), cut.c_str()), 0);
     },
     S_IFREG, false},
    {"symbolic link to a file elsewhere",
     [](const std::string &cut, const std::string &victim) {
         ASSERT_EQ(::symlink(victim.c_str(), cut.c_str()), 0);
     },
     S_IFLNK, false},
    {"empty directory",
     [](const std::string &cut, const std::string &) { ASSERT_EQ(::mkdir(cut.c_str(), 0777), 0); },
     S_IFDIR, false},
    {"FIFO",
     [](const std::string &cut, const std::string &) { ASSERT_EQ(::mkfifo(cut.c_str(), 0666), 0); },
     S_IFIFO, false},
    {"stale socket", stale_socket, S_IFSOCK, true},
};

class CutNameTest : public tech_cli_test::TmpdirTest,
                    public ::testing::WithParamInterface<CutNameCase> {};

TEST_P(CutNameTest, OnlyASocketUnderTheCutNameIsRemoved) {
    const CutNameCase &c = GetParam();
    // The listening path lies in a directory of its own whose name is cut
    // away: the cut name is a sibling of that directory.
    const std::string victim = root() + "/victim.txt";
    write_file(victim, "precious data\n");
    const std::string cut = root() + "/" + std::string(kMaxSocketPath - root().size() - 1, 'c');
    ASSERT_EQ(cut.size(), kMaxSocketPath);
    ASSERT_EQ(::mkdir((cut + "d").c_str(), 0777), 0);
    const std::string full = cut + "d/listen.sock";
    c.place(cut, victim);
    const struct stat before = lstat_of(cut);

    const int rc = run_bounded([&] {
        errno = 0;
        const int fd = tech_cli_sock_listen(full.c_str());
        if (c.listens) {
            return fd >= 0 ? 0 : 1;
        }
        return fd == -1 && errno == EADDRINUSE ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << (rc < 0 ? "the listen blocked or crashed" : "wrong result or errno");

    const struct stat after = lstat_of(cut);
    EXPECT_EQ(after.st_mode & S_IFMT, c.kind) << "the cut name was replaced";
    EXPECT_EQ(read_file(victim), "precious data\n");
    if (!c.listens) {
        EXPECT_EQ(after.st_ino, before.st_ino) << "the entry under the cut name was removed";
        EXPECT_EQ(after.st_nlink, before.st_nlink);
        EXPECT_EQ(log_messages(), std::vector<std::string>{"tech-cli-lib: bind socket fail, err: " +
                                                           fault::err_text(EADDRINUSE) +
                                                           ", path: " + full + ".\r\n"});
    } else {
        EXPECT_TRUE(log_messages().empty());
    }
    if (c.kind == S_IFREG && std::string(c.name) == "regular file") {
        EXPECT_EQ(read_file(cut), "mine\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Fault, CutNameTest, ::testing::ValuesIn(kCutNameCases),
                         [](const ::testing::TestParamInfo<CutNameCase> &info) {
                             std::string n;
                             for (const char *p = info.param.name; *p; ++p) {
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return n;
                         });

// --- the temporary root of privileged processes ------------------------------

struct PrivilegeCase {
    const char *name;
    // How the probe is started: ids of the child before the exec, and the
    // mode bits, owner and capability of the probe's file.
    uid_t ruid, euid;
    gid_t rgid, egid;
    mode_t file_mode;
    uid_t file_uid;
    gid_t file_gid;
    bool capability;
    bool set_by_probe;  // TMPDIR set by the probe itself rather than inherited
    bool uses_tmpdir;   // otherwise "/tmp"
};

void PrintTo(const PrivilegeCase &c, std::ostream *os) {
    *os << c.name;
}

// The C library removes TMPDIR from the inherited environment of every
// process in secure-execution mode (set-id, file capabilities, ids that
// differ at exec) before the program runs; the library never reads it back,
// so such a process uses "/tmp" unless it set TMPDIR again itself.
const PrivilegeCase kPrivilegeCases[] = {
    {"plain daemon", kNobody, kNobody, kNogroup, kNogroup, 0755, 0, 0, false, false, true},
    {"file capability, TMPDIR inherited", kNobody, kNobody, kNogroup, kNogroup, 0755, 0, 0, true,
     false, false},
    {"file capability, TMPDIR set by the daemon", kNobody, kNobody, kNogroup, kNogroup, 0755, 0, 0,
     true, true, true},
    {"effective uid changed before exec", 0, kNobody, 0, 0, 0755, 0, 0, false, false, false},
    {"effective uid changed, TMPDIR set by the program", 0, kNobody, 0, 0, 0755, 0, 0, false, true,
     true},
    {"effective gid changed before exec", 0, 0, 0, kNogroup, 0755, 0, 0, false, false, false},
    {"set-user-ID file", 0, 0, 0, 0, 04755, kNobody, 0, false, false, false},
    {"set-user-ID file, TMPDIR set by the program", 0, 0, 0, 0, 04755, kNobody, 0, false, true,
     true},
    {"set-group-ID file", 0, 0, 0, 0, 02755, 0, kNogroup, false, false, false},
    {"set-group-ID file, TMPDIR set by the program", 0, 0, 0, 0, 02755, 0, kNogroup, false, true,
     true},
};

class PrivilegeTest : public tech_cli_test::TmpdirTest,
                      public ::testing::WithParamInterface<PrivilegeCase> {};

// Each probe runs in a private mount namespace with a fresh tmpfs on /tmp,
// so a probe that picks "/tmp" creates nothing on the machine's own /tmp.
TEST_P(PrivilegeTest, SecureExecutionUsesOnlyATmpdirThatTheProgramSetItself) {
    const PrivilegeCase &c = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to start processes under other ids";
    }
    if (RUNNING_ON_VALGRIND) {
        GTEST_SKIP() << "under valgrind the probe runs inside valgrind, which takes neither the "
                        "set-id bits nor the file capability and cannot write its log as nobody";
    }
    if (root().rfind("/tmp/", 0) == 0) {
        GTEST_SKIP() << "the test root lies below /tmp, which the probe's namespace hides";
    }
    // The probe runs as nobody: the tree down to its root must be open.
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    const std::string dir = root() + "/priv";
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const std::string probe = root() + "/probe";
    write_file(probe, read_file(TMPDIR_PROBE));
    ASSERT_EQ(::chown(probe.c_str(), c.file_uid, c.file_gid), 0);
    ASSERT_EQ(::chmod(probe.c_str(), c.file_mode), 0);
    if (c.capability) {
        const std::string cmd = "setcap cap_net_bind_service+ep '" + probe + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) {
            GTEST_SKIP() << "setcap failed (no libcap2-bin, or no file capabilities on this "
                            "file system)";
        }
    }
    const std::string out = root() + "/probe.out";
    const std::string reason = root() + "/probe.skip";

    const int rc = run_bounded(
        [&]() -> int {
            const auto skip = [&](const char *what) {
                write_file(reason, std::string(what) + ": " + std::strerror(errno));
                return fault::kChildSkip;
            };
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
                return 2;
            }
            if (::unshare(CLONE_NEWNS) != 0) {
                return skip("unshare(CLONE_NEWNS)");
            }
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return skip("making mounts private");
            }
            if (::mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m,mode=1777") != 0) {
                return skip("mounting a tmpfs on /tmp");
            }
            if (::setgroups(0, nullptr) != 0 || ::setresgid(c.rgid, c.egid, c.rgid) != 0 ||
                ::setresuid(c.ruid, c.euid, c.ruid) != 0) {
                return skip("changing ids");
            }
            ::setenv("TMPDIR", dir.c_str(), 1);
            char *const argv[] = {const_cast<char *>(probe.c_str()),
                                  c.set_by_probe ? const_cast<char *>(dir.c_str()) : nullptr,
                                  nullptr};
            ::execv(probe.c_str(), argv);
            return skip("exec of the probe");
        },
        10);
    if (rc == fault::kChildSkip) {
        GTEST_SKIP() << "not allowed here: " << read_file(reason);
    }
    ASSERT_EQ(rc, 0) << "the probe failed, blocked or crashed";
    const std::vector<std::string> lines = tech_cli_test::split_lines(read_file(out));
    ASSERT_EQ(lines.size(), 2u) << read_file(out);
    const bool secure = lines[1] == "1\n";
    if (c.capability && !secure) {
        GTEST_SKIP() << "the file capability was not honoured (nosuid mount, or under valgrind)";
    }
    if ((c.file_mode & (S_ISUID | S_ISGID)) != 0 && !secure) {
        GTEST_SKIP() << "the set-id bit was not honoured (nosuid mount, or under valgrind)";
    }
    const std::string root_used = c.uses_tmpdir ? dir : std::string("/tmp");
    EXPECT_EQ(lines[0], root_used + "/mng/tech_support/.tech_cmd_path\n");
    if (c.uses_tmpdir) {
        EXPECT_TRUE(tech_cli_test::exists(dir + "/mng/tech_support"));
    } else {
        EXPECT_FALSE(tech_cli_test::exists(dir + "/mng")) << "the given TMPDIR was used";
    }
}

INSTANTIATE_TEST_SUITE_P(Fault, PrivilegeTest, ::testing::ValuesIn(kPrivilegeCases),
                         [](const ::testing::TestParamInfo<PrivilegeCase> &info) {
                             std::string n;
                             for (const char *p = info.param.name; *p; ++p) {
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return n;
                         });

}  // namespace
