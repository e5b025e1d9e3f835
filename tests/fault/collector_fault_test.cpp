// The real tech-collector under faults: a store it cannot write (a
// file-size limit, a full tmpfs), FIFOs, directories, sockets, devices and
// hard links at its file names, a stop request while a spool lock is busy,
// and the name it removes at its stop. Every collector runs with an alarm,
// so none can hang the test; each is stopped by its pid.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "collector_process.h"
#include "fault_util.h"
#include "lock_holder.h"
#include "proc_state.h"
#include "runtime/working_names.h"
#include "sender.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::CollectorProcess;
using tech_cli_test::exists;
using tech_cli_test::OnceResult;
using tech_cli_test::own_line;
using tech_cli_test::read_file;
using tech_cli_test::record;
using tech_cli_test::write_file;

// Soft limit 0, so that the test may lift it again with prlimit.
void no_file_size() {
    rlimit rl{0, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &rl);
}

class CollectorFaultTest : public tech_cli_test::TmpdirTest {
  protected:
    void make_workdir() {
        char buf[512] = {};
        tech_cli_make_tmp_file(tech_cli::kListenName, buf, sizeof buf);
        ASSERT_NE(buf[0], '\0');
    }
};

// --once with a store that cannot take a line: the drain fails, the spools
// keep every entry and nothing half-written stays in the store; once the
// fault is gone the next drain stores them all and empties the spools.
TEST_F(CollectorFaultTest, OnceKeepsTheSpoolsWhileTheStoreCannotBeWritten) {
    make_workdir();
    const std::string cmds = "show a\nshow b\n";
    const std::string dumps = "/a.core\n";
    write_file(path(tech_cli::kStoreName), "cmd old\n");
    write_file(path(tech_cli::kCmdSpoolName), cmds);
    write_file(path(tech_cli::kDumpSpoolName), dumps);

    const OnceResult failed =
        tech_cli_test::run_collector_once(collector_test::in_root(root(), no_file_size));
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(tech_cli_test::split_lines(failed.err).size(), 3u) << failed.err;
    EXPECT_EQ(tech_cli_test::count_of(failed.err, "cannot write store"), 1u) << failed.err;
    EXPECT_EQ(read_file(path(tech_cli::kCmdSpoolName)), cmds);
    EXPECT_EQ(read_file(path(tech_cli::kDumpSpoolName)), dumps);
    EXPECT_EQ(read_file(path(tech_cli::kStoreName)), "cmd old\n");

    const OnceResult done =
        tech_cli_test::run_collector_once(collector_test::in_root(root(), nullptr));
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(read_file(path(tech_cli::kStoreName)),
              "cmd old\ncmd show a\ncmd show b\ndump /a.core\n");
    EXPECT_EQ(read_file(path(tech_cli::kCmdSpoolName)), "");
    EXPECT_EQ(read_file(path(tech_cli::kDumpSpoolName)), "");
}

// The same on a full tmpfs, in a child with a mount namespace of its own;
// the child reports what it saw in files below the test's root.
TEST_F(CollectorFaultTest, OnceKeepsTheSpoolsOnAFullFileSystem) {
    const std::string out = root() + "/out.";
    const pid_t pid = tech_cli_test::fork_child([&] {
        auto skip = [&](const char *why) {
            write_file(out + "skip", std::string(why) + ": " + fault::err_text(errno));
            return fault::kChildSkip;
        };
        const std::string fs = root() + "/fs";
        mkdir(fs.c_str(), 0777);
        if (unshare(CLONE_NEWNS) != 0) {
            return skip("unshare(CLONE_NEWNS)");
        }
        if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
            return skip("making / private");
        }
        if (mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=64k,nr_inodes=64") != 0) {
            return skip("mounting a tmpfs");
        }
        setenv("TMPDIR", fs.c_str(), 1);
        char buf[512] = {};
        tech_cli_make_tmp_file(tech_cli::kListenName, buf, sizeof buf);
        write_file(fs + tech_cli::kCmdSpoolName, "show a\nshow b\n");
        write_file(fs + tech_cli::kStoreName, "");
        const std::string filler = fs + "/filler";
        {
            const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            const std::string chunk(4096, 'f');
            while (write(fd, chunk.data(), chunk.size()) > 0) {
            }
            close(fd);
        }
        const OnceResult full = tech_cli_test::run_collector_once(
            collector_test::in_root(fs, nullptr, out + "once_err"));
        write_file(out + "full_status", std::to_string(full.status));
        write_file(out + "full_err", full.err);
        write_file(out + "full_spool", read_file(fs + tech_cli::kCmdSpoolName));
        write_file(out + "full_store", read_file(fs + tech_cli::kStoreName));
        unlink(filler.c_str());
        const OnceResult freed = tech_cli_test::run_collector_once(
            collector_test::in_root(fs, nullptr, out + "once_err"));
        write_file(out + "freed_status", std::to_string(freed.status));
        write_file(out + "freed_spool", read_file(fs + tech_cli::kCmdSpoolName));
        write_file(out + "freed_store", read_file(fs + tech_cli::kStoreName));
        return 0;
    });
    int status = 0;
    ASSERT_TRUE(tech_cli_test::wait_status(pid, 60000, &status)) << "the child hung";
    if (WIFEXITED(status) && WEXITSTATUS(status) == fault::kChildSkip) {
        GTEST_SKIP() << "no tmpfs mount possible here: " << read_file(out + "skip");
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << tech_cli_test::describe_status(status);
    EXPECT_EQ(read_file(out + "full_status"), "1") << read_file(out + "full_err");
    EXPECT_EQ(tech_cli_test::count_of(read_file(out + "full_err"), "cannot write store"), 1u);
    EXPECT_EQ(read_file(out + "full_spool"), "show a\nshow b\n");
    EXPECT_EQ(read_file(out + "full_store"), "");
    EXPECT_EQ(read_file(out + "freed_status"), "0");
    EXPECT_EQ(read_file(out + "freed_spool"), "");
    EXPECT_EQ(read_file(out + "freed_store"), "cmd show a\ncmd show b\n");
}

// In service: registrations that cannot be stored wait in memory and are
// stored, in order and once, as soon as the store takes them again; the
// spool that could not be drained keeps its entries until a drain that
// stored them.
TEST_F(CollectorFaultTest, ServiceKeepsUnstoredRegistrationsAndRetries) {
    make_workdir();
    write_file(path(tech_cli::kCmdSpoolName), "show spooled\n");
    CollectorProcess c;
    ASSERT_TRUE(c.start({}, collector_test::in_root(root(), no_file_size))) << c.errors();
    {
        tech_cli_test::RawClient client(path(tech_cli::kListenName));
        ASSERT_TRUE(client.send(record(0, "show one\n") + record(1, "/one.core") +
                                record(0, "show spooled\n")));
    }
    usleep(400000);  // several poll rounds, and a retry
    EXPECT_EQ(read_file(path(tech_cli::kStoreName)), "");
    EXPECT_EQ(read_file(path(tech_cli::kCmdSpoolName)), "show spooled\n");
    EXPECT_EQ(tech_cli_test::count_of(c.errors(), "cannot write store"), 1u) << c.errors();

    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(c.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
    // The spooled entry has no sender; the same text sent by this process
    // is a registration of its own.
    const std::string expected = "cmd show spooled\n" + own_line("cmd show one") +
                                 own_line("dump /one.core") + own_line("cmd show spooled");
    EXPECT_TRUE(tech_cli_test::wait_until([&] {
        return read_file(path(tech_cli::kStoreName)) == expected;
    })) << read_file(path(tech_cli::kStoreName));
    // The next drain finds its entry stored and empties the spool.
    ASSERT_EQ(kill(c.pid(), SIGUSR1), 0);
    EXPECT_TRUE(tech_cli_test::wait_until(
        [&] { return read_file(path(tech_cli::kCmdSpoolName)).empty(); }));
    EXPECT_EQ(c.stop(), 0) << c.errors();
    EXPECT_EQ(read_file(path(tech_cli::kStoreName)), expected);
}

// While 10000 registrations wait for a store that fails, the collector
// reads no more: a writer's sends back up instead of the collector's
// memory growing. Once the store takes lines again all of them are stored,
// in order.
TEST_F(CollectorFaultTest, ItStopsReadingWhileTooManyRegistrationsWait) {
    constexpr int kRecords = 30000;  // ~900 KB, past what is queued plus a socket buffer
    CollectorProcess c;
    ASSERT_TRUE(c.start({}, collector_test::in_root(root(), no_file_size))) << c.errors();
    std::string all;
    std::string expected;
    for (int i = 0; i < kRecords; ++i) {
        const std::string text = "show backlog " + std::to_string(i) + "\n";
        all += record(0, text);
        expected += own_line("cmd show backlog " + std::to_string(i));
    }
    const std::string listen = path(tech_cli::kListenName);
    const pid_t writer = tech_cli_test::fork_child([&] {
        alarm(60);
        tech_cli_test::RawClient client(listen);
        return client.send(all) ? 0 : 1;
    });
    int status = 0;
    usleep(800000);
    // Still sending after 0.8 s: the collector has stopped reading.
    EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "nothing held the writer back";
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(c.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
    ASSERT_TRUE(tech_cli_test::wait_status(writer, 30000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << tech_cli_test::describe_status(status);
    EXPECT_TRUE(tech_cli_test::wait_until(
        [&] { return read_file(path(tech_cli::kStoreName)).size() == expected.size(); }, 30000));
    EXPECT_EQ(c.stop(), 0) << c.errors();
    EXPECT_EQ(read_file(path(tech_cli::kStoreName)), expected);
}

// A second link given to the store while the collector runs: nothing is
// written through it until the link is gone again.
TEST_F(CollectorFaultTest, AStoreLinkedWhileRunningIsNotWrittenThrough) {
    CollectorProcess c;
    ASSERT_TRUE(c.start({}, collector_test::in_root(root(), nullptr))) << c.errors();
    const std::string outside = root() + "/outside";
    ASSERT_EQ(link(path(tech_cli::kStoreName).c_str(), outside.c_str()), 0);
    {
        tech_cli_test::RawClient client(path(tech_cli::kListenName));
        ASSERT_TRUE(client.send(record(0, "show linked\n")));
    }
    EXPECT_TRUE(tech_cli_test::wait_until(
        [&] { return c.errors().find("cannot write store") != std::string::npos; }));
    EXPECT_EQ(read_file(outside), "");
    ASSERT_EQ(unlink(outside.c_str()), 0);
    EXPECT_TRUE(tech_cli_test::wait_until(
        [&] { return read_file(path(tech_cli::kStoreName)) == own_line("cmd show linked"); }));
    EXPECT_EQ(c.stop(), 0) << c.errors();
}

// A stop while the store fails names what is lost with the process.
TEST_F(CollectorFaultTest, AStopWhileTheStoreFailsNamesTheUnstored) {
    CollectorProcess c;
    ASSERT_TRUE(c.start({}, collector_test::in_root(root(), no_file_size))) << c.errors();
    {
        tech_cli_test::RawClient client(path(tech_cli::kListenName));
        ASSERT_TRUE(client.send(record(0, "show lost\n")));
    }
    EXPECT_TRUE(tech_cli_test::wait_until(
        [&] { return c.errors().find("cannot write") != std::string::npos; }));
    EXPECT_EQ(c.stop(), 1);
    EXPECT_NE(c.errors().find("unstored: " + own_line("cmd show lost")), std::string::npos)
        << c.errors();
}

// Something other than a regular file with one link at one of the
// collector's names: that file is refused with a clear message and never
// blocks the collector, and a file outside the working directory that a
// hard link reaches keeps its contents. A refused spool or lock leaves the
// other spool's drain unharmed.
TEST_F(CollectorFaultTest, NonRegularFilesAtItsNamesAreRefused) {
    enum class What { kFifo, kDirectory, kSocket, kDevice, kHardLink };
    struct Case {
        const char *name;
        const char *file;
        What what;
        const char *message;
    };
    const Case cases[] = {
        {"FIFO store", tech_cli::kStoreName, What::kFifo, "cannot open store"},
        {"directory store", tech_cli::kStoreName, What::kDirectory, "cannot open store"},
        {"socket store", tech_cli::kStoreName, What::kSocket, "cannot open store"},
        {"device store", tech_cli::kStoreName, What::kDevice, "cannot open store"},
        {"hard-linked store", tech_cli::kStoreName, What::kHardLink, "cannot open store"},
        {"FIFO spool", tech_cli::kCmdSpoolName, What::kFifo, "refusing spool"},
        {"directory spool", tech_cli::kCmdSpoolName, What::kDirectory, "refusing spool"},
        {"socket spool", tech_cli::kCmdSpoolName, What::kSocket, "refusing spool"},
        {"device spool", tech_cli::kCmdSpoolName, What::kDevice, "refusing spool"},
        {"hard-linked spool", tech_cli::kCmdSpoolName, What::kHardLink, "refusing spool"},
        {"FIFO lock", tech_cli::kCmdLockName, What::kFifo, "refusing lock file"},
        {"hard-linked lock", tech_cli::kCmdLockName, What::kHardLink, "refusing lock file"},
    };
    const char *reasons[] = {"it is a FIFO", "", "", "it is a device", "it has 2 links"};
    // A socket's name must fit 107 characters: the table runs in a short
    // private directory below /tmp.
    char tmpl[] = "/tmp/tcf.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = base + "/" + std::to_string(&c - cases);
        mkdir(dir.c_str(), 0777);
        setenv("TMPDIR", dir.c_str(), 1);
        make_workdir();
        const std::string at = dir + c.file;
        const std::string victim = dir + "/victim";
        const std::string victim_text = "cmd outside\nnot ours\n";
        write_file(victim, victim_text);
        write_file(dir + tech_cli::kDumpSpoolName, "/d.core\n");
        bool made = true;
        switch (c.what) {
            case What::kFifo:
                made = mkfifo(at.c_str(), 0666) == 0;
                break;
            case What::kDirectory:
                made = mkdir(at.c_str(), 0777) == 0;
                break;
            case What::kSocket:
                made = collector_test::bind_socket(at);
                break;
            case What::kDevice:
                made = mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
                break;
            case What::kHardLink:
                made = link(victim.c_str(), at.c_str()) == 0;
                break;
        }
        if (!made) {
            std::printf("[ skipped  ] %s: %s\n", c.name, fault::err_text(errno).c_str());
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        const OnceResult r =
            tech_cli_test::run_collector_once(collector_test::in_root(dir, nullptr));
        EXPECT_LT(tech_cli_test::seconds_since(started), 4.0) << "blocked";
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string(c.message) + " " + at + ": "), std::string::npos) << r.err;
        const char *reason = reasons[static_cast<int>(c.what)];
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_EQ(read_file(victim), victim_text);
        if (std::string(c.file) != tech_cli::kStoreName) {
            EXPECT_EQ(read_file(dir + tech_cli::kStoreName), "dump /d.core\n");
            EXPECT_EQ(read_file(dir + tech_cli::kDumpSpoolName), "");
        } else {
            EXPECT_EQ(read_file(dir + tech_cli::kDumpSpoolName), "/d.core\n");
        }
    }
    std::filesystem::remove_all(base);
}

// A stop request while a spool drain waits for a busy lock ends the
// collector within a second; the spool stays as it was.
TEST_F(CollectorFaultTest, SigtermStopsItWithinASecondWhileALockIsBusy) {
    make_workdir();
    write_file(path(tech_cli::kCmdSpoolName), "show waiting\n");
    tech_cli_test::LockHolder holder;
    ASSERT_TRUE(holder.hold(false, collector_test::kAlarmSeconds));
    CollectorProcess c;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.start({}, collector_test::in_root(root(), nullptr)))
        << c.errors();  // its start-up drain gave up
    EXPECT_GT(tech_cli_test::seconds_since(started), 1.5);
    ASSERT_EQ(kill(c.pid(), SIGUSR1), 0);
    // The drain waits for the lock now: it holds the lock file open only
    // while it tries for the lock.
    ASSERT_TRUE(tech_cli_test::wait_until([&] {
        return tech_cli_test::holds_open(c.pid(), path(tech_cli::kCmdLockName));
    })) << c.errors();
    double took = 0;
    EXPECT_EQ(c.stop_timed(&took), 0) << c.errors();
    EXPECT_LT(took, 1.0);
    EXPECT_NE(c.errors().find("stop requested while"), std::string::npos) << c.errors();
    EXPECT_EQ(read_file(path(tech_cli::kCmdSpoolName)), "show waiting\n");
}

// At its stop the collector removes the name its socket is bound to - the
// path cut at 107 characters for a root of 78 characters or more - and only
// while its own socket is still there.
TEST_F(CollectorFaultTest, AtItsStopItRemovesOnlyItsOwnSocket) {
    struct Case {
        const char *name;
        std::size_t root_length;  // 0: the test's own root
        bool replaced;            // a regular file has taken the socket's name
    };
    const Case cases[] = {
        {"short root", 0, false},
        {"short root, name taken by a file", 0, true},
        {"root of 80", 80, false},
        {"root of 80, name taken by a file", 80, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fault::ShortRoot short_root(root());
        std::string dir = short_root.root() + "/" + std::to_string(&c - cases);
        if (c.root_length > 0) {
            // The suite's TMPDIR rule keeps a case root to 76 characters,
            // so "/N" and at least "/r" fit below 80.
            mkdir(dir.c_str(), 0777);
            dir += "/" + std::string(c.root_length - dir.size() - 1, 'r');
        }
        mkdir(dir.c_str(), 0777);
        const std::string full = dir + tech_cli::kListenName;
        const std::string bound = full.substr(0, 107);
        CollectorProcess p;
        ASSERT_TRUE(p.start({}, collector_test::in_root(dir, nullptr))) << p.errors();
        struct stat st {};
        ASSERT_EQ(lstat(bound.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        if (c.replaced) {
            unlink(bound.c_str());
            write_file(bound, "someone else's\n");
        }
        if (full != bound) {
            write_file(full, "not a socket\n");  // something at the full name
        }
        EXPECT_EQ(p.stop(), 0) << p.errors();
        EXPECT_EQ(exists(bound), c.replaced);
        if (c.replaced) {
            EXPECT_EQ(read_file(bound), "someone else's\n");
        }
        if (full != bound) {
            EXPECT_EQ(read_file(full), "not a socket\n");
        }
    }
}

}  // namespace
