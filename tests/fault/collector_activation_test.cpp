// The collector under a service manager: a listening socket handed over
// as socket activation passes it (descriptor 3, LISTEN_PID, LISTEN_FDS),
// the readiness and stopping notices on $NOTIFY_SOCKET, and a pid file
// that goes when the collector does. The service manager's part is played
// by this test: it makes the sockets, starts the collector with them and
// stops it by its pid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "collector_process.h"
#include "runtime/unique_fd.h"
#include "runtime/working_names.h"
#include "sender.h"
#include "test_support.h"

namespace {

using tech_cli::UniqueFd;
using tech_cli_test::exists;
using tech_cli_test::own_line;
using tech_cli_test::RawClient;
using tech_cli_test::read_file;
using tech_cli_test::record;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

sockaddr_un address_of(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (addr.sun_path[0] == '@') {
        addr.sun_path[0] = '\0';
    }
    return addr;
}

socklen_t address_length(const std::string &path) {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
}

// A socket of the given type bound at path; listening when asked.
UniqueFd bound_socket(const std::string &path, int type, bool listening) {
    UniqueFd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = address_of(path);
    if (!fd.valid() ||
        bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), address_length(path)) != 0) {
        return UniqueFd();
    }
    if (listening && listen(fd.get(), 16) != 0) {
        return UniqueFd();
    }
    return fd;
}

// The notices a collector sends, as a service manager receives them.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string &name)
        : name_(name), fd_(bound_socket(name, SOCK_DGRAM, false)) {}
    bool valid() const { return fd_.valid(); }
    const std::string &name() const { return name_; }
    // The next datagram, waiting at most limit_ms; "" when none came.
    std::string next(int limit_ms = 20000) const {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, limit_ms) != 1) {
            return {};
        }
        char buf[256];
        const ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

  private:
    std::string name_;
    UniqueFd fd_;
};

// One collector started as a service manager starts it: `passed` (when
// valid) becomes its descriptor 3 with LISTEN_PID set to its own pid, and
// the extra variables are set; stopped by its pid.
class ActivatedCollector {
  public:
    ActivatedCollector() = default;
    ActivatedCollector(const ActivatedCollector &) = delete;
    ActivatedCollector &operator=(const ActivatedCollector &) = delete;
    ~ActivatedCollector() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            tech_cli_test::wait_child(pid_, 10000);
        }
    }

    // Starts it; false when it printed no "ready" line (it may have ended).
    bool start(const std::string &root, int passed,
               const std::vector<std::pair<std::string, std::string>> &env,
               const std::vector<std::string> &args = {}) {
        err_path_ = root + "/activated.err";
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        std::vector<std::string> argv_s{tech_cli_test::collector_path()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            setenv("TMPDIR", root.c_str(), 1);
            for (const auto &[name, value] : env) {
                setenv(name.c_str(), value.c_str(), 1);
            }
            const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out[1], 1);
            dup2(err, 2);
            if (passed >= 0) {
                dup2(passed, 3);  // clears close-on-exec on the copy
                if (env.empty() || env.front().first != "LISTEN_PID") {
                    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
                }
                if (getenv("LISTEN_FDS") == nullptr) {
                    setenv("LISTEN_FDS", "1", 1);
                }
            }
            alarm(collector_test::kAlarmSeconds);
            std::vector<char *> argv;
            for (std::string &a : argv_s) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        const UniqueFd read_end(out[0]);
        return pid_ > 0 && tech_cli_test::read_bounded(read_end.get(), 6) == "ready\n";
    }

    // SIGTERM (or sig), then its exit code, 128 + signal or kTimedOut.
    int stop(int sig = SIGTERM) {
        kill(pid_, sig);
        const int code = tech_cli_test::wait_child(pid_, 20000);
        pid_ = -1;
        return code;
    }
    std::string errors() const { return read_file(err_path_); }

  private:
    pid_t pid_ = -1;
    std::string err_path_;
};

class CollectorActivationTest : public tech_cli_test::TmpdirTest {
  protected:
    void SetUp() override {
        TmpdirTest::SetUp();
        // Made as the service manager makes a socket's parent folders.
        ASSERT_EQ(mkdir(path("/mng").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(workdir().c_str(), 0755), 0);
    }
    std::string listen_path() const { return path(tech_cli::kListenName); }
    std::string store() const { return read_file(path(tech_cli::kStoreName)); }
};

// The service manager's socket takes connections before the collector
// runs and between two of its runs; each collector serves what queued
// there, says when it is ready and when it stops, and leaves the socket
// and its name to their owner.
TEST_F(CollectorActivationTest, APassedSocketIsServedAndOutlivesEachCollector) {
    const std::string listen = listen_path();
    const UniqueFd passed = bound_socket(listen, SOCK_STREAM, true);
    ASSERT_TRUE(passed.valid()) << listen << ": " << strerror(errno);
    const NotifySocket notify(root() + "/notify");
    ASSERT_TRUE(notify.valid());

    RawClient early(listen);
    ASSERT_TRUE(early.connected());
    ASSERT_TRUE(early.send(record(TECH_TLV_TYPE_CMD, "show early\n")));

    ActivatedCollector first;
    ASSERT_TRUE(first.start(root(), passed.get(), {{"NOTIFY_SOCKET", notify.name()}}))
        << first.errors();
    EXPECT_EQ(notify.next(), "READY=1");
    EXPECT_TRUE(tech_cli_test::wait_until([&] {
        return contains(store(), own_line("cmd show early"));
    })) << store();
    const tech_cli_test::ProgramResult reg =
        tech_cli_test::run_program({tech_cli_test::tech_reg_path(), "cmd", "show late"});
    EXPECT_EQ(reg.status, 0) << reg.err;
    EXPECT_TRUE(tech_cli_test::wait_until([&] {
        return contains(store(), own_line("cmd show late"));
    })) << store();
    EXPECT_FALSE(exists(path(tech_cli::kCmdSpoolName)));
    EXPECT_EQ(first.stop(), 0) << first.errors();
    EXPECT_EQ(notify.next(), "STOPPING=1");

    struct stat st {};
    ASSERT_EQ(lstat(listen.c_str(), &st), 0) << "the passed socket's name was removed";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    RawClient between(listen);
    ASSERT_TRUE(between.connected());
    ASSERT_TRUE(between.send(record(TECH_TLV_TYPE_CMD, "show between\n")));

    ActivatedCollector second;
    ASSERT_TRUE(second.start(root(), passed.get(), {{"NOTIFY_SOCKET", notify.name()}}))
        << second.errors();
    EXPECT_EQ(notify.next(), "READY=1");
    EXPECT_TRUE(tech_cli_test::wait_until([&] {
        return contains(store(), own_line("cmd show between"));
    })) << store();
    EXPECT_EQ(second.stop(), 0) << second.errors();
}

// Anything but one listening AF_UNIX stream socket at the collector's own
// name is refused: serving elsewhere would collect nothing, and listening
// beside it would leave the service manager's socket unread.
TEST_F(CollectorActivationTest, AnUnsuitablePassedDescriptorIsRefused) {
    const std::string listen = listen_path();
    const std::string elsewhere = root() + "/elsewhere.sock";
    int pipe_fds[2] = {-1, -1};
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    const UniqueFd pipe_read(pipe_fds[0]);
    const UniqueFd pipe_write(pipe_fds[1]);
    const struct {
        const char *name;
        std::function<UniqueFd()> make;
        std::vector<std::pair<std::string, std::string>> env;
        std::string why;
    } cases[] = {
        {"a pipe",
         [&] { return UniqueFd(dup(pipe_read.get())); },
         {},
         "descriptor 3 is not a socket"},
        {"a datagram socket",
         [&] { return bound_socket(listen, SOCK_DGRAM, false); },
         {},
         "descriptor 3 is not a stream socket"},
        {"a socket that does not listen",
         [&] { return bound_socket(listen, SOCK_STREAM, false); },
         {},
         "descriptor 3 does not listen"},
        {"a socket listening elsewhere",
         [&] { return bound_socket(elsewhere, SOCK_STREAM, true); },
         {},
         "descriptor 3 is bound to '" + elsewhere + "', not to " + listen},
        {"two sockets",
         [&] { return bound_socket(listen, SOCK_STREAM, true); },
         {{"LISTEN_FDS", "2"}},
         "LISTEN_FDS is '2': the collector takes one socket"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(listen.c_str());
        unlink(elsewhere.c_str());
        const UniqueFd fd = c.make();
        ASSERT_TRUE(fd.valid()) << strerror(errno);
        ActivatedCollector collector;
        EXPECT_FALSE(collector.start(root(), fd.get(), c.env));
        EXPECT_EQ(collector.stop(), 1);
        EXPECT_TRUE(contains(collector.errors(),
                             "refusing the socket passed by the service manager: " + c.why))
            << collector.errors();
        EXPECT_FALSE(exists(path(tech_cli::kStoreName)));
    }
}

// Variables left for another process (LISTEN_PID not the collector's) are
// not a hand-over: the collector listens itself, and descriptor 3 is not
// taken over.
TEST_F(CollectorActivationTest, AHandOverMeantForAnotherProcessIsIgnored) {
    const UniqueFd other = bound_socket(root() + "/other.sock", SOCK_STREAM, true);
    ASSERT_TRUE(other.valid());
    ActivatedCollector collector;
    ASSERT_TRUE(collector.start(root(), other.get(),
                                {{"LISTEN_PID", std::to_string(getpid())}, {"LISTEN_FDS", "1"}}))
        << collector.errors();
    RawClient client(listen_path());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(record(TECH_TLV_TYPE_CMD, "show own\n")));
    EXPECT_TRUE(tech_cli_test::wait_until([&] {
        return contains(store(), own_line("cmd show own"));
    })) << store();
    EXPECT_EQ(collector.stop(), 0) << collector.errors();
    EXPECT_FALSE(exists(listen_path()));  // its own socket's name goes with it
}

// Readiness is told only once the socket listens, to a named or an
// abstract notify socket alike; a connection made on the notice succeeds.
TEST_F(CollectorActivationTest, ReadinessIsToldOnceTheSocketListens) {
    for (const std::string &name :
         {root() + "/notify", "@tech-cli-notify-" + std::to_string(getpid())}) {
        SCOPED_TRACE(name);
        const NotifySocket notify(name);
        ASSERT_TRUE(notify.valid());
        ActivatedCollector collector;
        ASSERT_TRUE(collector.start(root(), -1, {{"NOTIFY_SOCKET", name}})) << collector.errors();
        EXPECT_EQ(notify.next(), "READY=1");
        RawClient client(listen_path());
        EXPECT_TRUE(client.connected());
        client.close();
        EXPECT_EQ(collector.stop(), 0) << collector.errors();
        EXPECT_EQ(notify.next(), "STOPPING=1");
    }
}

// The pid file goes with the collector, so no stale pid is left for a
// script to signal; a file put at its name meanwhile is someone else's and
// stays.
TEST_F(CollectorActivationTest, ThePidFileGoesWithTheCollector) {
    const std::string pidfile = root() + "/collector.pid";
    {
        ActivatedCollector collector;
        ASSERT_TRUE(collector.start(root(), -1, {}, {"--pidfile", pidfile})) << collector.errors();
        ASSERT_TRUE(exists(pidfile));
        EXPECT_EQ(collector.stop(), 0) << collector.errors();
        EXPECT_FALSE(exists(pidfile));
    }
    ActivatedCollector collector;
    ASSERT_TRUE(collector.start(root(), -1, {}, {"--pidfile", pidfile})) << collector.errors();
    const std::string other = root() + "/other.pid";
    tech_cli_test::write_file(other, "1\n");
    ASSERT_EQ(rename(other.c_str(), pidfile.c_str()), 0);
    EXPECT_EQ(collector.stop(), 0) << collector.errors();
    EXPECT_EQ(read_file(pidfile), "1\n");
}

}  // namespace
