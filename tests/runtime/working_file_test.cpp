// The one working-file open that the library and the programs share: what
// it keeps, what it refuses, with which errno and which words.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "runtime/unique_fd.h"
#include "runtime/working_file.h"
#include "test_support.h"

namespace {

using tech_cli::open_working_file;
using tech_cli::UniqueFd;
using tech_cli::WorkingFileRefusal;

// Drives open_working_file from both sides, on real files below the fixture's temporary root. The
// refusal test walks a table: each case plants something at a fresh name, opens that name, then
// compares the return value, errno and the text left in the WorkingFileRefusal buffer. The success
// test opens two names that do not exist yet and checks the descriptor, the status handed back,
// the emptied buffer and the modes on disk.
class WorkingFile : public tech_cli_test::TmpdirTest {};

// One refusal case: plant runs before the open and gets the name to occupy plus its directory for
// helper files. The text in why must match in full, so a reworded message fails here.
struct Planted {
    const char *what;
    std::function<void(const std::string &path, const std::string &dir)> plant;
    int flags;
    int err;
    const char *why;
};

TEST_F(WorkingFile, RefusesWhatIsPlantedAtTheNameAndSaysWhy) {
    const Planted cases[] = {
        {"FIFO",
         [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         O_RDWR, ENXIO, "it is a FIFO"},
        {"directory",
         [](const std::string &p, const std::string &) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
         O_RDONLY, ENXIO, "it is a directory"},
        {"symbolic link",
         [](const std::string &p, const std::string &dir) {
             // The target exists, so an open that followed the link would succeed and the case
             // would fail.
             tech_cli_test::write_file(dir + "/target", "kept\n");
             ASSERT_EQ(symlink((dir + "/target").c_str(), p.c_str()), 0);
         },
         O_RDWR | O_CREAT, ELOOP, "it is a symbolic link"},
        {"hard link",
         [](const std::string &p, const std::string &dir) {
             const std::string other = dir + "/elsewhere";
             tech_cli_test::write_file(other, "kept\n");
             // The second name raises the link count to 2, the number quoted in the expected text.
             ASSERT_EQ(link(other.c_str(), p.c_str()), 0);
         },
         O_RDWR | O_APPEND | O_CREAT, EMLINK, "it has 2 links"},
        {"socket",
         [](const std::string &p, const std::string &) {
             // The bound name stays in the directory after the descriptor is closed, so the later
             // open still meets a socket.
             const UniqueFd s(socket(AF_UNIX, SOCK_STREAM, 0));
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
             ASSERT_EQ(bind(s.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
         },
         O_RDONLY, ENXIO, "No such device or address"},
        {"nothing", [](const std::string &, const std::string &) {}, O_RDONLY, ENOENT,
         "No such file or directory"},
    };
    int n = 0;
    for (const Planted &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = root() + "/case" + std::to_string(n++);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        const std::string path = dir + "/.working";
        // A failed ASSERT inside plant returns from the lambda only; the open below still runs.
        c.plant(path, dir);
        WorkingFileRefusal why{};
        // Cleared so that a value left by the planting calls cannot pass for the open's own.
        errno = 0;
        EXPECT_EQ(open_working_file(path.c_str(), c.flags, nullptr, &why), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_STREQ(why.data(), c.why);
    }
    WorkingFileRefusal why{};
    EXPECT_EQ(open_working_file("/dev/null", O_WRONLY, nullptr, &why), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_STREQ(why.data(), "it is a device");
}

TEST_F(WorkingFile, KeepsARegularFileWithItsModeAndStatus) {
    const std::string path = root() + "/.store";
    const std::string pid_file = root() + "/.pid";
    WorkingFileRefusal why{};
    why.fill('x');  // cleared by a success
    struct stat st {};
    // With no mask the modes show unreduced; under 022, 0660 would read as 0640.
    const mode_t old = umask(0);
    const UniqueFd fd(open_working_file(path.c_str(), O_RDWR | O_CREAT, &st, &why));
    // A program's own mode (the collector's pid file) is taken when given.
    const UniqueFd pid(
        open_working_file(pid_file.c_str(), O_RDWR | O_CREAT, nullptr, nullptr, 0644));
    // Restored before the first ASSERT, which could return early and leave the process with mask
    // 0.
    umask(old);
    ASSERT_TRUE(fd.valid()) << why.data();
    EXPECT_STREQ(why.data(), "");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    // The caller passed no O_CLOEXEC, so the flag must come from open_working_file.
    EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(tech_cli_test::mode_of(path), 0660u);
    ASSERT_TRUE(pid.valid());
    EXPECT_EQ(tech_cli_test::mode_of(pid_file), 0644u);
}

}  // namespace
