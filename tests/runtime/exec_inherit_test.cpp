// Which descriptors survive exec: those the socket and descriptor
// primitives hand to their caller do (a listening socket passed to a
// program the caller starts, as service managers do), the library's own
// cached collector connection does not.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "reg_support.h"
#include "register/registration.h"
#include "tech_cli.h"
#include "test_support.h"

namespace {

bool cloexec(int fd) {
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// The descriptors among fds that a freshly executed program finds open.
std::set<int> open_after_exec(const std::set<int> &fds) {
    std::string list;
    for (const int fd : fds) {
        list += " " + std::to_string(fd);
    }
    const tech_cli_test::ProgramResult r = tech_cli_test::run_program(
        {"/bin/sh", "-c", "for n in" + list + "; do [ -e /proc/self/fd/$n ] && echo $n; done; :"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<int> out;
    std::istringstream in(r.out);
    int fd = -1;
    while (in >> fd) {
        out.insert(fd);
    }
    return out;
}

class ExecInheritTest : public tech_cli_test::TmpdirTest {
  protected:
    void TearDown() override {
        if (tech_cli::tech_reg_sock >= 0) {
            close(tech_cli::tech_reg_sock);
            tech_cli::tech_reg_sock = -1;
        }
        TmpdirTest::TearDown();
    }
};

TEST_F(ExecInheritTest, HandedDescriptorsSurviveExecTheCachedConnectionDoesNot) {
    const std::string sock = root() + "/l.sock";
    const int listening = tech_cli_sock_listen(sock.c_str());
    ASSERT_GE(listening, 0);
    const int client = tech_cli_sock_unix();
    ASSERT_GE(client, 0);
    ASSERT_EQ(tech_cli_sock_connect(client, sock.c_str()), 0);
    const int accepted = tech_cli_sock_accept(listening);
    ASSERT_GE(accepted, 0);
    const int file = tech_cli_open((root() + "/appended.txt").c_str());
    ASSERT_GE(file, 0);

    // The library's own connection, opened by a registration.
    reg_test::Listener collector;
    char listen_path[512] = {};
    tech_cli_make_tmp_file(tech_cli::kListenName, listen_path, sizeof listen_path);
    ASSERT_TRUE(collector.start(listen_path));
    ASSERT_EQ(tech_reg_diagnostic_cmd("show exec"), 0);
    const int cached = tech_cli::tech_reg_sock;
    ASSERT_GE(cached, 0);

    const std::set<int> handed = {listening, client, accepted, file};
    for (const int fd : handed) {
        EXPECT_FALSE(cloexec(fd)) << "descriptor " << fd;
    }
    EXPECT_TRUE(cloexec(cached));
    std::set<int> all = handed;
    all.insert(cached);
    EXPECT_EQ(open_after_exec(all), handed);

    for (const int fd : handed) {
        close(fd);
    }
}

}  // namespace
