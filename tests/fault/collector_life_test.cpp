// The collector's life in its working directory: one collector at a time
// (a second one, --once beside it, a listener that takes no lock, a stale
// socket), a working directory that another user has prepared, its pid
// file, its descriptor limit, and what it takes in at its stop. Every
// collector and helper process is real and is stopped by its pid.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collector_process.h"
#include "fault_util.h"
#include "runtime/unique_fd.h"
#include "runtime/working_names.h"
#include "sender.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::CollectorProcess;
using tech_cli_test::exists;
using tech_cli_test::ProgramResult;
using tech_cli_test::RawClient;
using tech_cli_test::read_file;
using tech_cli_test::record;
using tech_cli_test::run_program;
using tech_cli_test::write_file;

constexpr char kLockName[] = "/mng/tech_support/.tech_collector.lock";
constexpr uid_t kNobody = 65534;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

ino_t inode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Another process that holds the collector's lock from hold() to its
// destruction (killed by its pid), as a collector of an older run would.
class InstanceLockHolder {
  public:
    InstanceLockHolder() = default;
    InstanceLockHolder(const InstanceLockHolder &) = delete;
    InstanceLockHolder &operator=(const InstanceLockHolder &) = delete;
    ~InstanceLockHolder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            tech_cli_test::wait_status(pid_, 10000, &status);
        }
    }
    bool hold(const std::string &path) {
        tech_cli_test::Pipe ready;
        pid_ = tech_cli_test::fork_child([&] {
            ready.close_read();
            alarm(60);
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            const char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? '1' : '0';
            (void)!write(ready.w, &ok, 1);
            for (;;) {
                pause();
            }
            return 0;
        });
        ready.close_write();
        return pid_ > 0 && tech_cli_test::read_bounded(ready.r, 1, 10000) == "1";
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

class CollectorLifeTest : public tech_cli_test::TmpdirTest {
  protected:
    void make_workdir() {
        char buf[512] = {};
        tech_cli_make_tmp_file(tech_cli::kListenName, buf, sizeof buf);
        ASSERT_NE(buf[0], '\0');
    }
    std::string listen_path() const { return path(tech_cli::kListenName); }
    std::string store() const { return read_file(path(tech_cli::kStoreName)); }
    bool stored(const std::string &line) {
        return tech_cli_test::wait_until([&] { return contains(store(), line); }, 10000);
    }
    // A collector run to its end (one that is refused ends at once).
    ProgramResult run_collector(const std::vector<std::string> &args) {
        std::vector<std::string> argv{tech_cli_test::collector_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        tech_cli_test::ProgramOptions opt;
        opt.timeout_s = 20;
        return run_program(argv, opt);
    }
    ProgramResult reg(const std::string &kind, const std::string &text) {
        tech_cli_test::ProgramOptions opt;
        opt.timeout_s = 20;
        return run_program({tech_cli_test::tech_reg_path(), kind, text}, opt);
    }
};

// Collectors started at the same moment: exactly one serves, every other
// one is refused (the probe of the socket alone could not tell them apart:
// none listens yet when they look).
TEST_F(CollectorLifeTest, OfCollectorsStartedTogetherOneServes) {
    constexpr int kStarts = 6;
    const std::string program = tech_cli_test::collector_path();
    std::vector<pid_t> pids;
    for (int i = 0; i < kStarts; ++i) {
        const std::string out = root() + "/out." + std::to_string(i);
        pids.push_back(tech_cli_test::fork_child([&] {
            alarm(collector_test::kAlarmSeconds);
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null = open("/dev/null", O_WRONLY);
            if (fd < 0 || null < 0 || dup2(fd, 1) < 0 || dup2(null, 2) < 0) {
                return 126;
            }
            execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
            return 127;
        }));
    }
    std::vector<int> status(kStarts, -1);
    const auto ended = [&] {
        int count = 0;
        for (int i = 0; i < kStarts; ++i) {
            int raw = 0;
            if (status[i] < 0 && waitpid(pids[i], &raw, WNOHANG) == pids[i]) {
                status[i] = tech_cli_test::exit_code(raw);
            }
            count += status[i] >= 0 ? 1 : 0;
        }
        return count;
    };
    EXPECT_TRUE(tech_cli_test::wait_until([&] { return ended() == kStarts - 1; }, 20000));
    int serving = -1;
    for (int i = 0; i < kStarts; ++i) {
        if (status[i] < 0) {
            serving = i;
        } else {
            EXPECT_EQ(status[i], 1) << "start " << i;
            EXPECT_EQ(read_file(root() + "/out." + std::to_string(i)), "") << "start " << i;
        }
    }
    ASSERT_GE(serving, 0);
    EXPECT_TRUE(tech_cli_test::wait_until(
        [&] { return read_file(root() + "/out." + std::to_string(serving)) == "ready\n"; }));
    ASSERT_EQ(reg("cmd", "show one").status, 0);
    EXPECT_TRUE(stored(tech_cli_test::own_line("cmd show one")));
    kill(pids[serving], SIGTERM);
    EXPECT_EQ(tech_cli_test::wait_child(pids[serving], 20000), 0);
}

// Something other than the collector's own lock file at its name is
// refused, and nothing it leads to is locked or written.
TEST_F(CollectorLifeTest, APlantedLockFileIsRefused) {
    make_workdir();
    const std::string lock = path(kLockName);
    const std::string victim = root() + "/victim";
    const std::string victim_text = "precious\n";
    write_file(victim, victim_text);
    const struct {
        const char *name;
        std::function<void()> plant;
        const char *why;
    } cases[] = {
        {"a symbolic link", [&] { ASSERT_EQ(symlink(victim.c_str(), lock.c_str()), 0); },
         "it is a symbolic link"},
        {"a hard link", [&] { ASSERT_EQ(link(victim.c_str(), lock.c_str()), 0); },
         "it has 2 links"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }, "it is a FIFO"},
        {"a directory", [&] { ASSERT_EQ(mkdir(lock.c_str(), 0700), 0); }, "Is a directory"},
        {"another user's file",
         [&] {
             write_file(lock, "");
             ASSERT_EQ(chown(lock.c_str(), kNobody, kNobody), 0);
         },
         "it is owned by uid 65534"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (geteuid() != 0 && std::string(c.name) == "another user's file") {
            continue;  // only root can give a file away
        }
        c.plant();
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{}, {"--once"}}) {
            const ProgramResult p = run_collector(args);
            EXPECT_EQ(p.status, 1) << p.err;
            EXPECT_EQ(p.out, "");
            EXPECT_TRUE(contains(p.err, "cannot use the lock file " + lock + ": " + c.why))
                << p.err;
        }
        EXPECT_EQ(fault::checksum(read_file(victim)), fault::checksum(victim_text));
        EXPECT_FALSE(exists(listen_path()));
        rmdir(lock.c_str());
        unlink(lock.c_str());
    }
}

// Whoever already serves the working directory - a collector, a process
// holding the lock, a listener that takes no lock - is named with its pid
// and left untouched: its socket stays, and so does its store. --once is
// refused beside it the same way, and says how to make it drain.
TEST_F(CollectorLifeTest, ASecondCollectorOrOnceIsRefusedBesideTheOneThere) {
    make_workdir();
    write_file(path(tech_cli::kCmdSpoolName), "show spooled\n");
    enum class Holder { kCollector, kLockOnly, kListenerWithoutLock };
    const struct {
        const char *name;
        Holder holder;
    } cases[] = {
        {"a collector", Holder::kCollector},
        {"a process holding the lock", Holder::kLockOnly},
        {"a listener that takes no lock", Holder::kListenerWithoutLock},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CollectorProcess first;
        InstanceLockHolder lock_holder;
        tech_cli::UniqueFd listener;
        pid_t there = -1;
        switch (c.holder) {
            case Holder::kCollector:
                ASSERT_TRUE(first.start({}, collector_test::in_root(root()))) << first.errors();
                there = first.pid();
                ASSERT_TRUE(stored("cmd show spooled\n"));
                write_file(path(tech_cli::kCmdSpoolName), "show spooled later\n");
                break;
            case Holder::kLockOnly:
                ASSERT_TRUE(lock_holder.hold(path(kLockName)));
                there = lock_holder.pid();
                break;
            case Holder::kListenerWithoutLock:
                listener.reset(tech_cli_sock_listen(listen_path().c_str()));
                ASSERT_TRUE(listener.valid());
                there = getpid();
                break;
        }
        const ino_t socket_before = inode_of(listen_path());
        const std::string store_before = store();
        const std::string spool_before = read_file(path(tech_cli::kCmdSpoolName));

        const ProgramResult second = run_collector({});
        EXPECT_EQ(second.status, 1) << second.err;
        EXPECT_EQ(second.out, "") << "it must not say ready";
        EXPECT_TRUE(contains(second.err, "(pid " + std::to_string(there) + ")")) << second.err;
        EXPECT_TRUE(contains(second.err, "not started")) << second.err;

        const ProgramResult once = run_collector({"--once"});
        EXPECT_EQ(once.status, 1) << once.err;
        EXPECT_TRUE(contains(once.err, "(pid " + std::to_string(there) + ")")) << once.err;
        EXPECT_TRUE(contains(once.err, "SIGUSR1")) << once.err;

        EXPECT_EQ(inode_of(listen_path()), socket_before);
        EXPECT_EQ(store(), store_before);
        EXPECT_EQ(read_file(path(tech_cli::kCmdSpoolName)), spool_before);
        if (c.holder == Holder::kCollector) {
            // Still the one that serves: registrations reach it, and its
            // drain is what empties the spool.
            ASSERT_EQ(reg("cmd", "show after").status, 0);
            EXPECT_TRUE(stored(tech_cli_test::own_line("cmd show after")));
            kill(first.pid(), SIGUSR1);
            EXPECT_TRUE(stored("cmd show spooled later\n"));
            EXPECT_EQ(first.stop(), 0) << first.errors();
            EXPECT_FALSE(exists(listen_path()));
        }
    }
    // With nobody there the same start serves.
    CollectorProcess alone;
    ASSERT_TRUE(alone.start({}, collector_test::in_root(root()))) << alone.errors();
    EXPECT_EQ(alone.stop(), 0) << alone.errors();
}

// A socket left by a collector that died (nobody answers) does not stop
// the next one: it is replaced as before.
TEST_F(CollectorLifeTest, AStaleSocketIsReplaced) {
    make_workdir();
    ASSERT_TRUE(collector_test::bind_socket(listen_path()));
    CollectorProcess c;
    ASSERT_TRUE(c.start({}, collector_test::in_root(root()))) << c.errors();
    ASSERT_EQ(reg("cmd", "show fresh").status, 0);
    EXPECT_TRUE(stored(tech_cli_test::own_line("cmd show fresh")));
    EXPECT_EQ(c.stop(), 0) << c.errors();
}

// With the client table full, registrations that returned 0 wait in the
// listen queue; at SIGTERM they are accepted, read and stored.
TEST_F(CollectorLifeTest, AtTheStopTheQueuedRegistrationsAreStored) {
    constexpr int kCap = 20;
    CollectorProcess c;
    ASSERT_TRUE(c.start({"--max-clients", std::to_string(kCap)}, collector_test::in_root(root())))
        << c.errors();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < kCap; ++i) {
        idle.push_back(std::make_unique<RawClient>(listen_path()));
        // A record stored proves the connection was taken into the table.
        ASSERT_TRUE(idle.back()->send(record(0, "show idle " + std::to_string(i) + "\n")));
        ASSERT_TRUE(stored(tech_cli_test::own_line("cmd show idle " + std::to_string(i))));
    }
    for (int i = 0; i < 5; ++i) {
        const ProgramResult r = reg("cmd", "show queued " + std::to_string(i));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_FALSE(contains(store(), "show queued")) << "the table was not full";
    EXPECT_EQ(c.stop(), 0) << c.errors();
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(contains(store(), "cmd show queued " + std::to_string(i) + "\n")) << i;
    }
}

// Out of descriptors at the stop: idle clients are closed to make room for
// the queued ones, whose registrations are stored.
TEST_F(CollectorLifeTest, AtTheStopIdleClientsMakeRoomForQueuedOnes) {
    constexpr rlim_t kLimit = 12;  // a few descriptors beyond the collector's own
    CollectorProcess c;
    ASSERT_TRUE(c.start({}, collector_test::in_root(root(),
                                                    [] {
                                                        const rlimit rl{kLimit, kLimit};
                                                        setrlimit(RLIMIT_NOFILE, &rl);
                                                    })))
        << c.errors();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (rlim_t i = 0; i < kLimit; ++i) {
        idle.push_back(std::make_unique<RawClient>(listen_path()));
        ASSERT_TRUE(idle.back()->connected());
    }
    ASSERT_TRUE(tech_cli_test::wait_until(
        [&] { return contains(c.errors(), "Too many open files"); }, 10000))
        << c.errors();
    for (int i = 0; i < 3; ++i) {
        const ProgramResult r = reg("dump", "/var/crash/q" + std::to_string(i) + ".core");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(c.stop(), 0) << c.errors();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(contains(store(), "dump /var/crash/q" + std::to_string(i) + ".core\n"))
            << c.errors();
    }
}

// What cannot be read whole by the stop's bound is named on stderr: a
// record cut in the middle, on an accepted connection and on one still in
// the listen queue. The stop still ends within about a second.
TEST_F(CollectorLifeTest, AtTheStopWhatStaysUnreadIsNamed) {
    CollectorProcess c;
    ASSERT_TRUE(c.start({"--max-clients", "1"}, collector_test::in_root(root()))) << c.errors();
    const std::string whole = record(0, "show cut short\n");
    RawClient accepted(listen_path());
    ASSERT_TRUE(accepted.send(record(0, "show first\n")));
    ASSERT_TRUE(stored(tech_cli_test::own_line("cmd show first")));
    ASSERT_TRUE(accepted.send(whole.substr(0, 10)));
    RawClient queued(listen_path());
    ASSERT_TRUE(
        queued.send(record(1, "/whole.core") + record(1, "/never/ended.core").substr(0, 9)));
    double took = 0;
    EXPECT_EQ(c.stop_timed(&took), 0) << c.errors();
    EXPECT_LT(took, 1.5);
    const std::string err = c.errors();
    EXPECT_TRUE(contains(store(), "dump /whole.core\n")) << err;
    EXPECT_TRUE(contains(err,
                         "unread at the stop, not stored: 10 bytes held (cmd show c (6 of "
                         "15 value bytes))"))
        << err;
    EXPECT_TRUE(contains(err,
                         "unread at the stop, not stored: 9 bytes held (dump /neve (5 "
                         "of 17 value bytes))"))
        << err;
}

// The soft descriptor limit is raised to the hard one at start.
TEST_F(CollectorLifeTest, TheDescriptorLimitIsRaisedToTheHardOne) {
    CollectorProcess c;
    ASSERT_TRUE(c.start({}, collector_test::in_root(root(),
                                                    [] {
                                                        const rlimit rl{32, 4096};
                                                        setrlimit(RLIMIT_NOFILE, &rl);
                                                    })))
        << c.errors();
    rlimit now{};
    ASSERT_EQ(prlimit(c.pid(), RLIMIT_NOFILE, nullptr, &now), 0);
    EXPECT_EQ(now.rlim_cur, 4096u);
    EXPECT_EQ(c.stop(), 0) << c.errors();
}

// The pid file never follows a link planted at its name nor writes through
// a second link, and a FIFO there neither blocks nor is written. Refused,
// the collector does not start. A regular file is replaced whole.
TEST_F(CollectorLifeTest, ThePidFileIsWrittenOnlyAsARegularFileOfItsOwn) {
    const std::string victim = root() + "/victim";
    const std::string victim_text = "root:x:0:0::/root:/bin/sh\n";
    write_file(victim, victim_text);
    const std::string pidfile = root() + "/collector.pid";
    const struct {
        const char *name;
        std::function<void()> plant;
        const char *why;
    } refused[] = {
        {"a symbolic link", [&] { ASSERT_EQ(symlink(victim.c_str(), pidfile.c_str()), 0); },
         "it is a symbolic link"},
        {"a dangling symbolic link",
         [&] { ASSERT_EQ(symlink((root() + "/made").c_str(), pidfile.c_str()), 0); },
         "it is a symbolic link"},
        {"a hard link", [&] { ASSERT_EQ(link(victim.c_str(), pidfile.c_str()), 0); },
         "it has 2 links"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(pidfile.c_str(), 0600), 0); }, "it is a FIFO"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        unlink(pidfile.c_str());
        r.plant();
        const ProgramResult p = run_collector({"--pidfile", pidfile});
        EXPECT_EQ(p.status, 1) << p.err;
        EXPECT_EQ(p.out, "");
        EXPECT_TRUE(contains(p.err, "cannot use the pid file " + pidfile + ": " + r.why)) << p.err;
        EXPECT_EQ(fault::checksum(read_file(victim)), fault::checksum(victim_text));
        EXPECT_FALSE(exists(root() + "/made"));
    }
    unlink(pidfile.c_str());
    write_file(pidfile, "1234567890\n");  // a longer pid of an earlier run
    CollectorProcess c;
    ASSERT_TRUE(c.start({"--pidfile", pidfile}, collector_test::in_root(root()))) << c.errors();
    EXPECT_EQ(read_file(pidfile), std::to_string(c.pid()) + "\n");
    // A collector of another working directory cannot take the same file.
    const std::string other = root() + "/other";
    mkdir(other.c_str(), 0700);
    CollectorProcess second;
    EXPECT_FALSE(second.start({"--pidfile", pidfile}, collector_test::in_root(other)));
    EXPECT_EQ(second.stop(), 1);
    EXPECT_TRUE(contains(second.errors(), "it is locked by pid " + std::to_string(c.pid())))
        << second.errors();
    EXPECT_EQ(read_file(pidfile), std::to_string(c.pid()) + "\n");
    EXPECT_EQ(c.stop(), 0) << c.errors();
}

// Runs fn in a child dropped to uid and gid 65534; true when it succeeded.
bool as_nobody(const std::function<bool()> &fn) {
    const pid_t pid = tech_cli_test::fork_child([&] {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            return 2;
        }
        return fn() ? 0 : 1;
    });
    return tech_cli_test::wait_child(pid, 10000) == 0;
}

// Another user who prepared the working directory's chain first - a link at
// mng or mng/tech_support, or a directory of their own there - gets a
// refusal that names it, and nothing is created or read through it: the
// directory a link points to stays empty. The temporary root itself may be
// a link.
TEST_F(CollectorLifeTest, AWorkingDirectoryPreparedByAnotherUserIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const struct {
        const char *name;
        bool mng_by_root;  // mng made by root (0777) before the other user acts
        const char *made;  // what the other user makes, below the root
        bool link;         // a link to the target directory, else a directory
    } cases[] = {
        {"mng a link", false, "/mng", true},
        {"mng another user's directory", false, "/mng", false},
        {"mng/tech_support a link", true, "/mng/tech_support", true},
        {"mng/tech_support another user's directory", true, "/mng/tech_support", false},
    };
    ASSERT_EQ(chmod(root().c_str(), 0755), 0);  // the other user reaches below it
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string top = root() + "/" + std::to_string(&c - cases);
        const std::string target = top + "/target";
        ASSERT_EQ(mkdir(top.c_str(), 0777), 0);
        ASSERT_EQ(chmod(top.c_str(), 0777), 0);
        ASSERT_EQ(mkdir(target.c_str(), 0777), 0);
        ASSERT_EQ(chmod(target.c_str(), 0777), 0);
        if (c.mng_by_root) {
            ASSERT_EQ(mkdir((top + "/mng").c_str(), 0777), 0);
            ASSERT_EQ(chmod((top + "/mng").c_str(), 0777), 0);
        }
        const std::string made = top + c.made;
        ASSERT_TRUE(as_nobody([&] {
            return c.link ? symlink(target.c_str(), made.c_str()) == 0
                          : mkdir(made.c_str(), 0777) == 0;
        }));
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{}, {"--once"}}) {
            tech_cli_test::ProgramOptions opt;
            opt.env = {{"TMPDIR", top}};
            opt.timeout_s = 20;
            std::vector<std::string> argv{tech_cli_test::collector_path()};
            argv.insert(argv.end(), args.begin(), args.end());
            const ProgramResult p = run_program(argv, opt);
            EXPECT_EQ(p.status, 1) << p.err;
            EXPECT_EQ(p.out, "");
            EXPECT_TRUE(contains(p.err, "refusing the working directory: " + made)) << p.err;
        }
        EXPECT_EQ(tech_cli_test::split_lines(run_program({"ls", "-A", target}).out).size(), 0u)
            << "something was created through the link";
        if (!c.link) {
            EXPECT_FALSE(exists(top + "/mng/tech_support/.tech_collected.txt"));
        }
    }
    // The root reached through a link of its own is fine.
    const std::string real = root() + "/real";
    const std::string linked = root() + "/linked";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), linked.c_str()), 0);
    CollectorProcess ok;
    ASSERT_TRUE(ok.start({}, collector_test::in_root(linked))) << ok.errors();
    EXPECT_EQ(ok.stop(), 0) << ok.errors();
    EXPECT_TRUE(exists(real + "/mng/tech_support/.tech_collected.txt"));
}

}  // namespace
