// What another local user can do to the working directory and its files:
// a symbolic link planted at `mng` or `mng/tech_support` must not redirect
// anything the library creates, and the files it creates are not for them
// to read or lock.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::mode_of;
using tech_cli_test::read_file;
using tech_cli_test::write_file;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr const char kCmdPathName[] = "/mng/tech_support/.tech_cmd_path";
constexpr const char kLogName[] = "/mng/tech_support/.tech_cli_dbg.txt";

// Every entry below dir, depth first, as paths relative to it.
std::vector<std::string> tree_of(const std::string &dir, const std::string &prefix = "") {
    std::vector<std::string> out;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        out.push_back(prefix + name);
        struct stat st;
        if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            for (const std::string &sub : tree_of(dir + "/" + name, prefix + name + "/")) {
                out.push_back(sub);
            }
        }
    }
    ::closedir(d);
    return out;
}

bool is_link(const std::string &p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class UmaskGuard {
  public:
    explicit UmaskGuard(mode_t m) : saved_(::umask(m)) {}
    ~UmaskGuard() { ::umask(saved_); }
    UmaskGuard(const UmaskGuard &) = delete;
    UmaskGuard &operator=(const UmaskGuard &) = delete;

  private:
    mode_t saved_;
};

class WorkingSafetyTest : public tech_cli_test::TmpdirTest {};

// --- symbolic links in the working directory's path -------------------------

struct LinkCase {
    const char *what;
    // Builds the planted link below root, pointing into target (a real,
    // empty directory of the same root); returns the link's path.
    std::function<std::string(const std::string &root, const std::string &target)> plant;
    // Entries target holds before the library is used.
    std::vector<std::string> target_before;
};

const LinkCase kLinkCases[] = {
    {"link at mng",
     [](const std::string &root, const std::string &target) {
         EXPECT_EQ(::symlink(target.c_str(), (root + "/mng").c_str()), 0);
         return root + "/mng";
     },
     {}},
    {"link at mng to a tree that holds tech_support",
     [](const std::string &root, const std::string &target) {
         EXPECT_EQ(::mkdir((target + "/tech_support").c_str(), 0777), 0);
         EXPECT_EQ(::symlink(target.c_str(), (root + "/mng").c_str()), 0);
         return root + "/mng";
     },
     {"tech_support"}},
    {"link at mng/tech_support",
     [](const std::string &root, const std::string &target) {
         EXPECT_EQ(::mkdir((root + "/mng").c_str(), 0777), 0);
         EXPECT_EQ(::symlink(target.c_str(), (root + "/mng/tech_support").c_str()), 0);
         return root + "/mng/tech_support";
     },
     {}},
};

// The link fails the existence test: the working path is left as passed
// (empty for a cleared buffer, as when a directory cannot be made), and
// nothing of the library, not even its log, reaches the link's target.
TEST_F(WorkingSafetyTest, LinkAtAWorkingDirectoryIsNeverFollowed) {
    for (const LinkCase &c : kLinkCases) {
        SCOPED_TRACE(c.what);
        const std::string base = root() + "/" + std::to_string(&c - kLinkCases);
        ASSERT_EQ(::mkdir(base.c_str(), 0777), 0);
        const std::string target = base + "/target";
        ASSERT_EQ(::mkdir(target.c_str(), 0777), 0);
        const std::string link = c.plant(base, target);
        ASSERT_EQ(tree_of(target), c.target_before);
        ::setenv("TMPDIR", base.c_str(), 1);

        char out[512];
        std::memset(out, '#', sizeof out);
        out[sizeof out - 1] = '\0';
        errno = 0;
        tech_cli_make_tmp_file(kCmdPathName, out, sizeof out);
        EXPECT_EQ(std::string(out), std::string(511, '#'));
        EXPECT_EQ(errno, ELOOP);

        tech_cli_debug("tech-cli-lib: probe.\r\n");
        EXPECT_EQ(tech_reg_diagnostic_cmd("show clock"), -1);  // no collector, no spool
        EXPECT_EQ(tech_reg_dump_file("/var/log/a.core"), -1);
        EXPECT_EQ(tech_cli_lock_cmdfile(), -1);
        EXPECT_EQ(tech_cli_lock_dumpfile(), -1);
        EXPECT_EQ(tech_cli_write_cmdfile("show clock\n", 11), -1);
        EXPECT_EQ(tech_cli_write_dumpfile("/var/log/a.core", 15), -1);

        EXPECT_EQ(tree_of(target), c.target_before);
        EXPECT_TRUE(is_link(link));
    }
}

// The temporary root itself may be a link: the working directory is made
// in the directory it points to and used through the link.
TEST_F(WorkingSafetyTest, RootMayBeALink) {
    const std::string real = root() + "/real";
    const std::string link = root() + "/root-link";
    ASSERT_EQ(::mkdir(real.c_str(), 0777), 0);
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    ::setenv("TMPDIR", link.c_str(), 1);

    char out[512] = {};
    tech_cli_make_tmp_file(kCmdPathName, out, sizeof out);
    EXPECT_EQ(std::string(out), link + kCmdPathName);
    tech_cli_debug("tech-cli-lib: through the root's link.\r\n");
    EXPECT_EQ(tech_reg_diagnostic_cmd("show clock"), 0);  // spooled: no collector

    EXPECT_NE(read_file(real + kLogName).find("tech-cli-lib: through the root's link.\r\n"),
              std::string::npos);
    EXPECT_EQ(read_file(real + "/mng/tech_support/.tech_cmd.txt"), "show clock\n");
    EXPECT_FALSE(is_link(real + "/mng"));
}

// --- modes of the working files -----------------------------------------------

struct FileMaker {
    const char *name;
    bool (*make)();
};

const FileMaker kMakers[] = {
    {"/mng/tech_support/.tech_cli_dbg.txt",
     [] {
         tech_cli_debug("tech-cli-lib: x.\r\n");
         return true;
     }},
    {"/mng/tech_support/.tech_cmd.txt",
     [] { return tech_cli_write_cmdfile("show clock\n", 11) == 0; }},
    {"/mng/tech_support/.tech_dump.txt",
     [] { return tech_cli_write_dumpfile("/var/a.core", 11) == 0; }},
    {"/mng/tech_support/.tech_cmd.lock",
     [] {
         const int fd = tech_cli_lock_cmdfile();
         return fd >= 0 && ::close(fd) == 0;
     }},
    {"/mng/tech_support/.tech_dump.lock",
     [] {
         const int fd = tech_cli_lock_dumpfile();
         return fd >= 0 && ::close(fd) == 0;
     }},
};

// Owner and group only, less the umask; directories keep 0777 less it.
TEST_F(WorkingSafetyTest, WorkingFilesAreCreatedForOwnerAndGroupOnly) {
    const struct {
        mode_t umask;
        mode_t file;
        mode_t dir;
    } cases[] = {{0, 0660, 0777}, {022, 0640, 0755}, {027, 0640, 0750}, {077, 0600, 0700}};
    for (const auto &c : cases) {
        UmaskGuard mask(c.umask);
        const std::string base = root() + "/umask" + std::to_string(c.umask);
        ASSERT_EQ(::mkdir(base.c_str(), 0777), 0);
        ::setenv("TMPDIR", base.c_str(), 1);
        for (const FileMaker &m : kMakers) {
            SCOPED_TRACE(std::string(m.name) + " with umask 0" + std::to_string(c.umask));
            ASSERT_TRUE(m.make());
            EXPECT_EQ(mode_of(base + m.name), c.file);
        }
        EXPECT_EQ(mode_of(base + "/mng/tech_support"), c.dir);
    }
}

// The attack the mode stops: under the usual umask another user could open
// a lock file read-only and hold a read lock on it, refusing every
// registration. As root, permission bits do not stop the test itself, so a
// child dropped to nobody tries; a world-readable file beside the lock
// shows that the child reaches the directory at all.
TEST_F(WorkingSafetyTest, AnotherUserCannotOpenTheWorkingFiles) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a child as another user";
    }
    UmaskGuard mask(022);
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    for (const FileMaker &m : kMakers) {
        ASSERT_TRUE(m.make()) << m.name;
    }
    const std::string probe = workdir() + "/probe";
    write_file(probe, "readable\n");
    ASSERT_EQ(::chmod(probe.c_str(), 0644), 0);

    const pid_t child = tech_cli_test::fork_child([&]() -> int {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) {
            return 10;
        }
        const int fd = ::open(probe.c_str(), O_RDONLY);
        if (fd < 0) {
            return 11;  // the path is closed to nobody above the test's root
        }
        ::close(fd);
        int opened = 0;
        for (const FileMaker &m : kMakers) {
            const int f = ::open((std::string(::getenv("TMPDIR")) + m.name).c_str(), O_RDONLY);
            if (f >= 0 || errno != EACCES) {
                ++opened;
            }
            if (f >= 0) {
                ::close(f);
            }
        }
        return opened;
    });
    const int rc = tech_cli_test::wait_child(child, 20000);
    if (rc == 11) {
        GTEST_SKIP() << "the test's root cannot be reached by nobody";
    }
    EXPECT_EQ(rc, 0) << "working files another user could open (10: ids not dropped)";
}

}  // namespace
