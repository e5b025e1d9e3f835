// tech-reg run by root below a temporary root that another user can write
// to: whatever that user planted at `mng` or `mng/tech_support` (a link to
// a root-only directory, or a directory of their own) is refused by name
// before anything is created or read, and nothing lands anywhere.
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tech_cli.h"
#include "test_support.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Names directly below dir; empty when it cannot be read.
std::vector<std::string> entries_of(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            out.push_back(name);
        }
    }
    ::closedir(d);
    return out;
}

enum class Plant { kLink, kOwnDir };

struct ChainCase {
    const char *what;
    bool root_makes_mng;  // root makes `mng` first (0777, so others may write in it)
    const char *planted;  // what the other user makes: "mng" or "mng/tech_support"
    Plant plant;
    const char *reason;  // what the refusal says about the planted name
};

const ChainCase kChainCases[] = {
    {"link at mng", false, "mng", Plant::kLink, " is a symbolic link"},
    {"another user's mng", false, "mng", Plant::kOwnDir, " belongs to user 65534"},
    {"link at mng/tech_support", true, "mng/tech_support", Plant::kLink, " is a symbolic link"},
    {"another user's mng/tech_support", true, "mng/tech_support", Plant::kOwnDir,
     " belongs to user 65534"},
};

void PrintTo(const ChainCase &c, std::ostream *os) {
    *os << c.what;
}

class TechRegChain : public tech_cli_test::TmpdirTest {
  protected:
    // A temporary root that every user may write to, like /tmp, below the
    // test's own root.
    std::string shared_root() {
        const std::string dir = root() + "/shared";
        EXPECT_EQ(::chmod(root().c_str(), 0755), 0);
        EXPECT_EQ(::mkdir(dir.c_str(), 0777), 0);
        EXPECT_EQ(::chmod(dir.c_str(), 01777), 0);
        return dir;
    }
    tech_cli_test::ProgramResult tech_reg(const std::string &tmpdir) {
        return tech_cli_test::run_program({"/usr/bin/env", "TMPDIR=" + tmpdir,
                                           tech_cli_test::tech_reg_path(), "cmd", "show clock"});
    }
};

class TechRegChainTest : public TechRegChain, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(TechRegChainTest, WhatAnotherUserPlantedIsRefusedByName) {
    const ChainCase &c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run tech-reg as root beside another user";
    }
    const std::string shared = shared_root();
    // A directory only root may read or write, which the link points to.
    const std::string victim = root() + "/root-only";
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    if (c.root_makes_mng) {
        ASSERT_EQ(::mkdir((shared + "/mng").c_str(), 0777), 0);
        ASSERT_EQ(::chmod((shared + "/mng").c_str(), 0777), 0);
    }
    const std::string planted = shared + "/" + c.planted;
    const pid_t child = tech_cli_test::fork_child([&]() -> int {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) {
            return 10;
        }
        const int made = c.plant == Plant::kLink ? ::symlink(victim.c_str(), planted.c_str())
                                                 : ::mkdir(planted.c_str(), 0777);
        return made == 0 ? 0 : (errno == EACCES ? 11 : 12);
    });
    const int planted_rc = tech_cli_test::wait_child(child, 20000);
    if (planted_rc == 11) {
        GTEST_SKIP() << "nobody cannot reach the test's root here";
    }
    ASSERT_EQ(planted_rc, 0) << "the other user could not plant " << planted;

    const auto r = tech_reg(shared);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "tech-reg: command not registered: " + planted + std::string(c.reason) +
                  (c.plant == Plant::kLink ? "; the working directory must be a real directory\n"
                                           : ", neither to this user (0) nor to root\n"));
    EXPECT_EQ(entries_of(victim), std::vector<std::string>{});
    // Nothing below the planted name either: no directory, log or spool.
    struct stat st;
    if (c.plant == Plant::kOwnDir) {
        EXPECT_EQ(entries_of(planted), std::vector<std::string>{});
    }
    EXPECT_EQ(::lstat((shared + "/mng/tech_support/.tech_cli_dbg.txt").c_str(), &st), -1);
    EXPECT_EQ(::lstat((shared + "/mng/tech_support/.tech_cmd.txt").c_str(), &st), -1);
}

INSTANTIATE_TEST_SUITE_P(Planted, TechRegChainTest, ::testing::ValuesIn(kChainCases),
                         [](const ::testing::TestParamInfo<ChainCase> &info) {
                             std::string n;
                             for (const char *p = info.param.what; *p != '\0'; ++p) {
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return n;
                         });

// Directories of root or of tech-reg's own user pass: the registration is
// spooled there (no collector runs).
TEST_F(TechRegChain, OwnOrRootDirectoriesPass) {
    const std::string shared = shared_root();
    for (const bool premade : {false, true}) {
        SCOPED_TRACE(premade ? "made beforehand" : "made by tech-reg");
        const std::string tmpdir = shared + (premade ? "/premade" : "/fresh");
        ASSERT_EQ(::mkdir(tmpdir.c_str(), 0755), 0);
        if (premade) {
            ASSERT_EQ(::mkdir((tmpdir + "/mng").c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((tmpdir + "/mng/tech_support").c_str(), 0755), 0);
        }
        const auto r = tech_reg(tmpdir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(tech_cli_test::read_file(tmpdir + "/mng/tech_support/.tech_cmd.txt"),
                  "show clock\n");
    }
}

}  // namespace
