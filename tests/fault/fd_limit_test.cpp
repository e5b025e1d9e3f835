// Descriptors exhausted: a forked child lowers RLIMIT_NOFILE and fills its
// descriptor table until opens fail with EMFILE, then calls every operation
// that needs a descriptor. Each must report its failure through its result
// and none may crash or leave a descriptor behind; with a descriptor or two
// free again the library gets as far as it can, and afterwards it works as
// before. The child notes its observations and the parent checks them.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fault_util.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

using tech_cli_test::read_file;
using tech_cli_test::write_file;

// Observations of the child, written as "key value" lines.
class Notes {
  public:
    void add(const std::string &key, long long value) {
        text_ += key + " " + std::to_string(value) + "\n";
    }
    const std::string &text() const { return text_; }

    static std::map<std::string, long long> parse(const std::string &text) {
        std::map<std::string, long long> m;
        std::istringstream in(text);
        std::string key;
        long long value = 0;
        while (in >> key >> value) {
            m[key] = value;
        }
        return m;
    }

  private:
    std::string text_;
};

// Fills the descriptor table; closing them again is up to the caller.
class Filler {
  public:
    explicit Filler(int headroom) {
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = static_cast<rlim_t>(tech_cli_test::open_fd_count() + headroom + 8);
        setrlimit(RLIMIT_NOFILE, &rl);
        for (;;) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                errno_at_end_ = errno;
                break;
            }
            fds_.push_back(fd);
        }
    }
    int end_errno() const { return errno_at_end_; }
    // Frees n slots.
    void release(std::size_t n) {
        for (std::size_t i = 0; i < n && !fds_.empty(); ++i) {
            close(fds_.back());
            fds_.pop_back();
        }
    }
    void release_all() { release(fds_.size()); }

  private:
    std::vector<int> fds_;
    int errno_at_end_ = 0;
};

long long file_size(const std::string &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

class FdLimitTest : public tech_cli_test::TmpdirTest {
  protected:
    std::string log_path() const { return path("/mng/tech_support/.tech_cli_dbg.txt"); }
    std::string cmd_spool() const { return path("/mng/tech_support/.tech_cmd.txt"); }

    // Runs body in a child and returns its notes.
    std::map<std::string, long long> in_child(const std::function<void(Notes &)> &body) {
        const std::string out = root() + "/notes.txt";
        pid_t pid = tech_cli_test::fork_child([&] {
            Notes notes;
            body(notes);
            notes.add("pid", getpid());
            write_file(out, notes.text());
            return 0;
        });
        int status = 0;
        EXPECT_TRUE(tech_cli_test::wait_status(pid, 60000, &status)) << "child hung";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child: " << tech_cli_test::describe_status(status);
        return Notes::parse(read_file(out));
    }
};

// With no descriptor free, every operation that needs one fails with its
// usual result; those that need none still work; nothing is written.
// With one free, a registration gets as far as its connect record and then
// fails honestly; with two free it reaches the spool. After the table is
// freed the descriptor count is back where it was.
TEST_F(FdLimitTest, EveryOperationReportsItsFailure) {
    auto n = in_child([&](Notes &notes) {
        tech_cli_debug("tech-cli-lib: before\r\n");  // makes the working directory and log
        // A listener of our own with one connection waiting to be accepted.
        const std::string other = root() + "/other.sock";
        int listener = tech_cli_sock_listen(other.c_str());
        int waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, other.c_str(), sizeof addr.sun_path - 1);
        notes.add("setup_connect",
                  connect(waiting, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
        notes.add("setup_listener", listener);
        const int baseline = tech_cli_test::open_fd_count();
        const long long log_before = file_size(log_path());

        Filler filler(0);
        notes.add("fill_errno", filler.end_errno());

        notes.add("reg_cmd", tech_reg_diagnostic_cmd("show clock"));
        notes.add("reg_dump", tech_reg_dump_file("/var/log/a.core"));
        notes.add("lock_cmd", tech_cli_lock_cmdfile());
        notes.add("lock_dump", tech_cli_lock_dumpfile());
        notes.add("open_cmd", tech_cli_open_cmdfile());
        notes.add("open_dump", tech_cli_open_dumpfile());
        notes.add("write_cmd", tech_cli_write_cmdfile("show clock\n", 11));
        notes.add("write_dump", tech_cli_write_dumpfile("/var/log/a.core", 15));
        notes.add("open", tech_cli_open((root() + "/plain.txt").c_str()));
        errno = 0;
        notes.add("sock_unix", tech_cli_sock_unix());
        notes.add("sock_unix_errno", errno);
        notes.add("sock_listen", tech_cli_sock_listen((root() + "/third.sock").c_str()));
        errno = 0;
        notes.add("sock_accept", tech_cli_sock_accept(listener));
        notes.add("sock_accept_errno", errno);
        tech_cli_debug("tech-cli-lib: lost\r\n");
        char buf[512] = {};
        tech_cli_make_tmp_file("/mng/tech_support/.tech_cmd.txt", buf, sizeof buf);
        notes.add("tmp_file_formed", buf[0] != '\0');
        tech_cmd_list list;
        tech_reg_cmdlist(&list);
        notes.add("add_cmd", tech_client_add_cmd(&list, "show clock", 10) != nullptr);
        tech_unreg_cmdlist(&list);
        notes.add("log_grew_none_free", file_size(log_path()) - log_before);

        filler.release(1);
        notes.add("reg_cmd_one_free", tech_reg_diagnostic_cmd("show one free"));
        notes.add("reg_dump_one_free", tech_reg_dump_file("/var/log/one.core"));

        filler.release(1);
        notes.add("reg_cmd_two_free", tech_reg_diagnostic_cmd("show two free"));
        notes.add("reg_dump_two_free", tech_reg_dump_file("/var/log/two.core"));

        filler.release_all();
        notes.add("fd_leak", tech_cli_test::open_fd_count() - baseline);
        notes.add("reg_cmd_after", tech_reg_diagnostic_cmd("show after"));
        close(waiting);
        close(listener);
    });

    ASSERT_EQ(n["setup_connect"], 0);
    ASSERT_GE(n["setup_listener"], 0);
    ASSERT_EQ(n["fill_errno"], EMFILE);
    for (const char *key :
         {"reg_cmd", "reg_dump", "lock_cmd", "lock_dump", "open_cmd", "open_dump", "write_cmd",
          "write_dump", "open", "sock_unix", "sock_listen", "sock_accept"}) {
        EXPECT_EQ(n[key], -1) << key << " with no descriptor free";
    }
    EXPECT_EQ(n["sock_unix_errno"], EMFILE);
    EXPECT_EQ(n["sock_accept_errno"], EMFILE);
    EXPECT_EQ(n["tmp_file_formed"], 1);
    EXPECT_EQ(n["add_cmd"], 1);
    EXPECT_EQ(n["log_grew_none_free"], 0);

    // One descriptor: the socket, then the log, then the lock file; the spool
    // finds none left, so nothing was stored.
    EXPECT_EQ(n["reg_cmd_one_free"], -1);
    EXPECT_EQ(n["reg_dump_one_free"], -1);
    // Two: the lock file and the spool.
    EXPECT_EQ(n["reg_cmd_two_free"], 0);
    EXPECT_EQ(n["reg_dump_two_free"], 0);
    EXPECT_EQ(n["fd_leak"], 0) << "descriptors left open by failed operations";
    EXPECT_EQ(n["reg_cmd_after"], 0);

    EXPECT_EQ(read_file(cmd_spool()), "show two free\nshow after\n");
    EXPECT_EQ(read_file(path("/mng/tech_support/.tech_dump.txt")), "/var/log/two.core\n");

    const std::string pid = std::to_string(n["pid"]);
    const std::string noent = fault::err_text(ENOENT);
    auto msgs = log_messages();
    auto has = [&](const std::string &m) {
        return std::find(msgs.begin(), msgs.end(), m) != msgs.end();
    };
    // The connect record of the one-free registration found a descriptor for
    // the log once the socket was closed.
    EXPECT_TRUE(has("tech-cli-lib(" + pid +
                    ": ): (tech_reg_diagnostic_cmd) tech connect socket fail, err: " + noent +
                    ".\r\n"));
    EXPECT_FALSE(has("tech-cli-lib: lost\r\n"));
    EXPECT_TRUE(has("tech-cli-lib: before\r\n"));
}

// A registration on a cached connection needs no new descriptor: with the
// table full it is still sent and returns 0, though its log record is lost.
TEST_F(FdLimitTest, CachedConnectionStillSends) {
    auto n = in_child([&](Notes &notes) {
        char listen_path[512] = {};
        tech_cli_make_tmp_file("/mng/tech_support/.tech_listen", listen_path, sizeof listen_path);
        int listener = tech_cli_sock_listen(listen_path);
        notes.add("listener", listener);
        notes.add("first", tech_reg_diagnostic_cmd("show first"));
        int conn = accept(listener, nullptr, nullptr);
        notes.add("accepted", conn >= 0);
        const long long log_before = file_size(log_path());

        Filler filler(0);
        notes.add("fill_errno", filler.end_errno());
        notes.add("second", tech_reg_diagnostic_cmd("show second"));
        notes.add("log_grew", file_size(log_path()) - log_before);
        filler.release_all();

        // Both records, back to back.
        char rec[64] = {};
        notes.add("received", tech_cli_sock_recv(conn, rec, 4 + 11 + 4 + 12));
        tech_tlv a{}, b{};
        std::memcpy(&a, rec, 4 + 11);
        std::memcpy(&b, rec + 4 + 11, 4 + 12);
        notes.add("first_ok", a.type == TECH_TLV_TYPE_CMD && a.length == 11 &&
                                  std::memcmp(a.value, "show first\n", 11) == 0);
        notes.add("second_ok", b.type == TECH_TLV_TYPE_CMD && b.length == 12 &&
                                   std::memcmp(b.value, "show second\n", 12) == 0);
        close(conn);
        close(listener);
    });
    ASSERT_GE(n["listener"], 0);
    ASSERT_EQ(n["first"], 0);
    ASSERT_EQ(n["accepted"], 1);
    ASSERT_EQ(n["fill_errno"], EMFILE);
    EXPECT_EQ(n["second"], 0);
    EXPECT_EQ(n["log_grew"], 0);
    EXPECT_EQ(n["received"], 4 + 11 + 4 + 12);
    EXPECT_EQ(n["first_ok"], 1);
    EXPECT_EQ(n["second_ok"], 1);
}

}  // namespace
