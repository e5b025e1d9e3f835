// Spool files on a full file system. Each spool file is a file of a small
// tmpfs bind-mounted over its place in the working directory, so the spool
// runs out of space while the debug log (on the ordinary disk) keeps every
// record. The mounts live in a private mount namespace of a forked child and
// vanish with it; the child copies what the parent checks to plain files.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fault_util.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::read_file;
using tech_cli_test::write_file;

constexpr int kPage = 4096;

class FullFsTest : public tech_cli_test::TmpdirTest {
  protected:
    std::string out(const std::string &name) const { return root() + "/out/" + name; }

    // What a scenario does once the spools sit on the full file system. It
    // returns the registration results, one per entry.
    using Scenario = std::function<std::vector<int>(const std::string &fs)>;

    // Runs the scenario in a child with its own mount namespace. Returns
    // false (and sets skip_reason_) when the machine does not allow mounts.
    bool run(const Scenario &scenario, long long free_bytes) {
        mkdir((root() + "/out").c_str(), 0777);
        pid_t pid = tech_cli_test::fork_child([&] { return child(scenario, free_bytes); });
        int status = 0;
        EXPECT_TRUE(tech_cli_test::wait_status(pid, 60000, &status)) << "child did not finish";
        if (WIFEXITED(status) && WEXITSTATUS(status) == fault::kChildSkip) {
            skip_reason_ = read_file(out("skip"));
            return false;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << tech_cli_test::describe_status(status) << ": " << read_file(out("error"));
        child_pid_ = std::stoi("0" + read_file(out("pid")));
        for (const std::string &line : tech_cli_test::split_lines(read_file(out("results")))) {
            results_.push_back(std::stoi(line));
        }
        return true;
    }

    int child(const Scenario &scenario, long long free_bytes) {
        auto skip = [&](const std::string &why) {
            write_file(out("skip"), why + ": " + fault::err_text(errno));
            return fault::kChildSkip;
        };
        auto fail = [&](const std::string &why) {
            write_file(out("error"), why + ": " + fault::err_text(errno));
            return 1;
        };
        if (unshare(CLONE_NEWNS) != 0) {
            return skip("unshare(CLONE_NEWNS)");
        }
        if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
            return skip("making / private");
        }
        const std::string fs = root() + "/fs";
        mkdir(fs.c_str(), 0777);
        if (mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=64k,nr_inodes=64") != 0) {
            return skip("mounting a tmpfs");
        }
        // The working directory and the two spool places, on the plain disk.
        char buf[512] = {};
        tech_cli_make_tmp_file("/mng/tech_support/.tech_cmd.txt", buf, sizeof buf);
        if (buf[0] == '\0') {
            return fail("working directory");
        }
        for (const char *name : {"cmd.txt", "dump.txt"}) {
            const std::string small = fs + "/" + name;
            const std::string place =
                workdir() + (std::string(name) == "cmd.txt" ? "/.tech_cmd.txt" : "/.tech_dump.txt");
            write_file(small, "");
            write_file(place, "");
            if (mount(small.c_str(), place.c_str(), "none", MS_BIND, nullptr) != 0) {
                return fail("bind mount of " + place);
            }
        }
        // Fill the tmpfs, then hand back free_bytes of it.
        int filler = open((fs + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (filler < 0) {
            return fail("filler");
        }
        std::string chunk(kPage, 'f');
        while (write(filler, chunk.data(), chunk.size()) > 0) {
        }
        if (errno != ENOSPC) {
            return fail("filling the tmpfs");
        }
        off_t full = lseek(filler, 0, SEEK_END);
        if (free_bytes > 0 && ftruncate(filler, full - free_bytes) != 0) {
            return fail("shrinking the filler");
        }
        close(filler);

        std::vector<int> rcs = scenario(fs);

        std::string results;
        for (int rc : rcs) {
            results += std::to_string(rc) + "\n";
        }
        write_file(out("results"), results);
        write_file(out("cmd_spool"), read_file(fs + "/cmd.txt"));
        write_file(out("dump_spool"), read_file(fs + "/dump.txt"));
        write_file(out("pid"), std::to_string(getpid()));
        return 0;
    }

    // The debug log split into one group per registration, each group
    // starting at a registration's connect-failure record; the groups of
    // registrations made through func.
    std::vector<std::vector<std::string>> groups(const std::string &func) const {
        auto head = [&](const std::string &f) {
            return "tech-cli-lib(" + std::to_string(child_pid_) + ": ): (" + f +
                   ") tech connect socket fail, err: " + fault::err_text(ENOENT) + ".\r\n";
        };
        std::vector<std::vector<std::string>> all;
        for (const std::string &m : log_messages()) {
            if (m == head("tech_reg_diagnostic_cmd") || m == head("tech_reg_dump_file")) {
                all.emplace_back();
            }
            if (!all.empty()) {
                all.back().push_back(m);
            }
        }
        std::vector<std::vector<std::string>> out;
        for (auto &g : all) {
            if (g.front() == head(func)) {
                out.push_back(std::move(g));
            }
        }
        return out;
    }

    static std::string join(const std::vector<std::string> &v) {
        std::string s;
        for (const auto &x : v) {
            s += "  [" + x + "]\n";
        }
        return s;
    }

    std::string write_fail() const {
        return "tech-cli-lib: pid(" + std::to_string(child_pid_) +
               ") write file fail, err: " + fault::err_text(ENOSPC) + ".\r\n";
    }

    std::string skip_reason_;
    int child_pid_ = 0;
    std::vector<int> results_;
};

// With no room at all, every registration of either kind fails with -1, the
// write failure is in its records, and the spools hold no byte.
TEST_F(FullFsTest, NoRoomEveryRegistrationFailsAndNothingIsStored) {
    const std::vector<std::string> cmds = {"show clock", "show version\r\n", std::string(512, 'c')};
    const std::vector<std::string> dumps = {"/var/log/a.core", "/" + std::string(59, 'd')};
    bool ran = run(
        [&](const std::string &) {
            std::vector<int> rcs;
            for (const auto &c : cmds) {
                rcs.push_back(tech_reg_diagnostic_cmd(c.c_str()));
            }
            for (const auto &d : dumps) {
                rcs.push_back(tech_reg_dump_file(d.c_str()));
            }
            return rcs;
        },
        0);
    if (!ran) {
        GTEST_SKIP() << "no tmpfs mount possible here: " << skip_reason_;
    }
    ASSERT_EQ(results_.size(), cmds.size() + dumps.size());
    for (std::size_t i = 0; i < results_.size(); ++i) {
        EXPECT_EQ(results_[i], -1) << "registration " << i << " claims to be stored";
    }
    EXPECT_EQ(read_file(out("cmd_spool")), "");
    EXPECT_EQ(read_file(out("dump_spool")), "");

    for (const char *func : {"tech_reg_diagnostic_cmd", "tech_reg_dump_file"}) {
        auto g = groups(func);
        std::size_t want = std::string(func) == "tech_reg_dump_file" ? dumps.size() : cmds.size();
        ASSERT_EQ(g.size(), want) << func << "\n" << log_text();
        for (const auto &records : g) {
            EXPECT_EQ(records, (std::vector<std::string>{records.front(), write_fail()}))
                << func << " records:\n"
                << join(records);
        }
    }
}

// As the spool fills up, the registrations that return 0 are exactly the
// whole lines of the spool; one that does not fit may write a piece of its
// line (reported by the short-write record) but cuts it off again and
// returns -1, so the spool never holds a piece that a later line end would
// make an entry.
TEST_F(FullFsTest, FillingUpOnlyWholeLinesAreClaimed) {
    constexpr int kCount = 40;
    constexpr long long kFree = 2 * kPage;
    std::vector<std::string> lines;
    for (int i = 0; i < kCount; ++i) {
        char head[32];
        std::snprintf(head, sizeof head, "fill %02d ", i);
        lines.push_back(head + std::string(292, 'a' + i % 26) + "\n");
    }
    bool ran = run(
        [&](const std::string &) {
            std::vector<int> rcs;
            for (const auto &l : lines) {
                rcs.push_back(tech_reg_diagnostic_cmd(l.c_str()));
            }
            return rcs;
        },
        kFree);
    if (!ran) {
        GTEST_SKIP() << "no tmpfs mount possible here: " << skip_reason_;
    }
    ASSERT_EQ(results_.size(), lines.size());

    std::size_t stored = 0;
    while (stored < results_.size() && results_[stored] == 0) {
        ++stored;
    }
    for (std::size_t i = stored; i < results_.size(); ++i) {
        EXPECT_EQ(results_[i], -1) << "registration " << i << " after the spool filled up";
    }
    ASSERT_GT(stored, 0u) << "the free space should have taken some lines";
    ASSERT_LT(stored, lines.size()) << "the spool should have run out of space";

    std::string whole;
    for (std::size_t i = 0; i < stored; ++i) {
        whole += lines[i];
    }
    EXPECT_EQ(read_file(out("cmd_spool")), whole) << "only the claimed lines, each whole";
    std::printf("[ figures  ] %zu whole lines stored\n", stored);

    auto g = groups("tech_reg_diagnostic_cmd");
    ASSERT_EQ(g.size(), lines.size()) << log_text();
    // A stored line costs only the connect record; a refused one adds the
    // write failure, after the short-write record when a piece went out.
    std::size_t pieces = 0;
    for (std::size_t i = 0; i < g.size(); ++i) {
        std::vector<std::string> want = {g[i].front()};
        if (i >= stored && g[i].size() == 3) {
            const std::string tail = " len " + std::to_string(lines[i].size()) + ".\r\n";
            EXPECT_TRUE(g[i][1].starts_with("tech-cli-lib: write err ret ") &&
                        g[i][1].ends_with(tail))
                << g[i][1];
            want.push_back(g[i][1]);
            ++pieces;
        }
        if (i >= stored) {
            want.push_back(write_fail());
        }
        EXPECT_EQ(g[i], want) << "registration " << i << " records:\n" << join(g[i]);
    }
    EXPECT_GT(pieces, 0u) << "some refused line should have had room for a piece";
}

}  // namespace
